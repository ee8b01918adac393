// What the browser suite needs of the station it runs beside (see station_browser_run.cpp):
// its address, its Redis servers, its log-in and the installation's factory log-in.
import fs from 'node:fs';
import { createRequire } from 'node:module';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const SOURCE_DIR = path.resolve(here, '../../..');

function required(name) {
  const value = process.env[name];
  if (!value) {
    throw new Error(`${name} is not set: run the suite through dcf_station_browser_run`);
  }
  return value;
}

export const STATION = {
  url: required('STATION_URL'),
  pid: Number.parseInt(required('STATION_PID'), 10),
  persistent: required('STATION_PERSISTENT_SOCK'),
  volatile: required('STATION_VOLATILE_SOCK'),
  artefacts: required('STATION_ARTEFACTS'),
  systemRoot: required('STATION_SYSTEM_ROOT'),
  password: required('STATION_PASSWORD'),
};

// A package of the browser suite, from the folder outside the sources that
// scripts/install-browser-packages fills (DCF_BROWSER_PACKAGES; ctest sets it).
export function browserPackage(name) {
  const folder = required('DCF_BROWSER_PACKAGES');
  return createRequire(path.join(folder, 'package.json'))(name);
}

// The web log-in of the station: user "admin" with a password of its own.
export function stationLogin() {
  return { username: 'admin', password: STATION.password };
}

// The web log-in that a new station has: user "admin" with the installation's default password.
export function factoryLogin() {
  const text = fs.readFileSync(path.join(SOURCE_DIR, 'resources/installation.cfg'), 'utf8');
  const match = /^default_user_pass\s*=\s*(.*)$/m.exec(text);
  if (!match) {
    throw new Error('resources/installation.cfg holds no default_user_pass');
  }
  return { username: 'admin', password: match[1].trim() };
}

// One reply of the Redis protocol at `at` of `buffer`: [value, next offset], or null while
// incomplete.
function parseReply(buffer, at) {
  const end = buffer.indexOf('\r\n', at);
  if (end < 0) {
    return null;
  }
  const kind = String.fromCharCode(buffer[at]);
  const line = buffer.toString('utf8', at + 1, end);
  const next = end + 2;
  switch (kind) {
    case '+':
      return [line, next];
    case '-':
      return [new Error(line), next];
    case ':':
      return [Number.parseInt(line, 10), next];
    case '$': {
      const size = Number.parseInt(line, 10);
      if (size < 0) {
        return [null, next];
      }
      if (buffer.length < next + size + 2) {
        return null;
      }
      return [buffer.toString('utf8', next, next + size), next + size + 2];
    }
    case '*': {
      const count = Number.parseInt(line, 10);
      if (count < 0) {
        return [null, next];
      }
      const items = [];
      let offset = next;
      for (let i = 0; i < count; ++i) {
        const item = parseReply(buffer, offset);
        if (!item) {
          return null;
        }
        items.push(item[0]);
        offset = item[1];
      }
      return [items, offset];
    }
    default:
      throw new Error(`unexpected Redis reply ${kind}${line}`);
  }
}

// One command to the Redis server on the Unix socket `socket`; its reply.
export function redis(socket, ...args) {
  return new Promise((resolve, reject) => {
    const connection = net.createConnection(socket);
    let buffer = Buffer.alloc(0);
    connection.setTimeout(10000, () => connection.destroy(new Error('Redis did not answer')));
    connection.on('error', reject);
    connection.on('data', (chunk) => {
      buffer = Buffer.concat([buffer, chunk]);
      const reply = parseReply(buffer, 0);
      if (reply) {
        connection.end();
        if (reply[0] instanceof Error) {
          reject(reply[0]);
        } else {
          resolve(reply[0]);
        }
      }
    });
    const parts = args.map((arg) => Buffer.from(String(arg), 'utf8'));
    connection.write(`*${parts.length}\r\n`);
    for (const part of parts) {
      connection.write(`$${part.length}\r\n`);
      connection.write(part);
      connection.write('\r\n');
    }
  });
}

// A hash as an object (HGETALL's pairs).
export async function hash(socket, key) {
  const pairs = await redis(socket, 'HGETALL', key);
  const record = {};
  for (let i = 0; i + 1 < pairs.length; i += 2) {
    record[pairs[i]] = pairs[i + 1];
  }
  return record;
}

// Waits until `probe()` gives a value `done` accepts; that value. Fails with the last value once
// `patienceMs` has passed: a guard against a hung station, not a measure of time.
export async function eventually(probe, done, patienceMs = 20000) {
  const deadline = Date.now() + patienceMs;
  let last;
  for (;;) {
    last = await probe();
    if (done(last)) {
      return last;
    }
    if (Date.now() > deadline) {
      throw new Error(`still ${JSON.stringify(last)} after ${patienceMs} ms`);
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// True while the station's program runs.
export function stationRuns() {
  try {
    process.kill(STATION.pid, 0);
    return true;
  } catch (e) {
    return false;
  }
}
