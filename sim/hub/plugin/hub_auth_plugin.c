/* The hub simulator's broker plugin.
 *
 * A broker of the simulator stands for the IoT hub of one device. This plugin admits that device
 * as the hub does: client id = device id, user name "<host>/<device id>/?api-version=<version>",
 * password a shared access signature whose resource, expiry and HMAC-SHA256 signature check out
 * against the device's key. A device publishes only its own device-to-cloud messages and "$iothub/"
 * topics, and subscribes to and reads only "$iothub/" topics and its own cloud-to-device messages.
 * The simulator's own client comes over the plain listener with its user name and password and may
 * do anything. Every device CONNECT is appended to the connect record, one JSON line each (the
 * password never). A connection whose token runs out is closed, as the hub closes it. The simulator
 * switches refusal on and off and drops the device through "$CONTROL/hubsim/v1".
 *
 * Options (plugin_opt_<name>): device_id, hub_host, api_version, device_key_file,
 * control_user, control_password_file, connect_record.
 */
#include <errno.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <mosquitto_broker.h>
#include <mosquitto_plugin.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#define CONTROL_TOPIC "$CONTROL/hubsim/v1"
#define MAX_SECRET 256

struct hub_auth {
  mosquitto_plugin_id_t* id;
  char* device_id;
  char* hub_host;
  char* api_version;
  char* control_user;
  char* connect_record;
  unsigned char key[MAX_SECRET];
  int key_len;
  char control_password[MAX_SECRET];
  bool refuse;
  long long token_expiry; /* of the device's accepted connection; 0 when none */
};

static struct hub_auth g_auth;

/* ---- text helpers ---- */

static bool starts_with(const char* text, const char* prefix) {
  return text != NULL && strncmp(text, prefix, strlen(prefix)) == 0;
}

/* Compares in time independent of where the texts differ. */
static bool same_secret(const char* a, size_t a_len, const char* b, size_t b_len) {
  if (a_len != b_len) {
    return false;
  }
  return CRYPTO_memcmp(a, b, a_len) == 0;
}

static int hex_value(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

/* Decodes %XX escapes of text[0..len) into out (room for len + 1); false on a bad escape. */
static bool url_unquote(const char* text, size_t len, char* out) {
  size_t o = 0;
  for (size_t i = 0; i < len; ++i) {
    if (text[i] != '%') {
      out[o++] = text[i];
      continue;
    }
    if (i + 2 >= len) {
      return false;
    }
    int hi = hex_value(text[i + 1]);
    int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) {
      return false;
    }
    out[o++] = (char)(hi * 16 + lo);
    i += 2;
  }
  out[o] = '\0';
  return true;
}

/* Strict base64 of text into out (room for 3 * len / 4); the decoded length, or -1. */
static int base64_decode(const char* text, size_t len, unsigned char* out) {
  if (len == 0 || len % 4 != 0) {
    return -1;
  }
  for (size_t i = 0; i < len; ++i) {
    char c = text[i];
    bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/';
    bool padding = c == '=' && i >= len - 2 && (i == len - 1 || text[len - 1] == '=');
    if (!alphabet && !padding) {
      return -1;
    }
  }
  int n = EVP_DecodeBlock(out, (const unsigned char*)text, (int)len);
  if (n < 0) {
    return -1;
  }
  if (text[len - 1] == '=')
    n--;
  if (text[len - 2] == '=')
    n--;
  return n;
}

/* Appends text to out as the inside of a JSON string; false when out is too small. */
static bool json_text(char* out, size_t size, size_t* used, const char* text) {
  for (const unsigned char* p = (const unsigned char*)text; *p; ++p) {
    char piece[8];
    if (*p == '"' || *p == '\\') {
      snprintf(piece, sizeof piece, "\\%c", *p);
    } else if (*p < 0x20) {
      snprintf(piece, sizeof piece, "\\u%04x", *p);
    } else {
      piece[0] = (char)*p;
      piece[1] = '\0';
    }
    size_t n = strlen(piece);
    if (*used + n >= size) {
      return false;
    }
    memcpy(out + *used, piece, n);
    *used += n;
  }
  out[*used] = '\0';
  return true;
}

static bool json_append(char* out, size_t size, size_t* used, const char* raw) {
  size_t n = strlen(raw);
  if (*used + n >= size) {
    return false;
  }
  memcpy(out + *used, raw, n + 1);
  *used += n;
  return true;
}

/* ---- the device's token ---- */

/* Why the token does not admit the device, or NULL when it does; its expiry in *expiry_out. */
static const char* check_token(const struct hub_auth* a, const char* token, long long* expiry_out) {
  static const char scheme[] = "SharedAccessSignature ";
  if (token == NULL || !starts_with(token, scheme)) {
    return "no shared access signature";
  }
  const char* fields = token + strlen(scheme);
  const char *sr = NULL, *sig = NULL, *se = NULL;
  size_t sr_len = 0, sig_len = 0, se_len = 0;
  for (const char* p = fields; *p;) {
    const char* end = strchr(p, '&');
    size_t len = end ? (size_t)(end - p) : strlen(p);
    if (len > 3 && strncmp(p, "sr=", 3) == 0) {
      sr = p + 3, sr_len = len - 3;
    } else if (len > 4 && strncmp(p, "sig=", 4) == 0) {
      sig = p + 4, sig_len = len - 4;
    } else if (len > 3 && strncmp(p, "se=", 3) == 0) {
      se = p + 3, se_len = len - 3;
    } else if (!(len > 4 && strncmp(p, "skn=", 4) == 0)) {
      return "malformed shared access signature";
    }
    p = end ? end + 1 : p + len;
  }
  if (sr == NULL || sig == NULL || se == NULL || sr_len > 1024 || sig_len > 256 || se_len > 20) {
    return "malformed shared access signature";
  }
  /* The resource: "<host>/devices/<device id>", quoted or not. */
  char resource[1025];
  char expected[1025];
  if (!url_unquote(sr, sr_len, resource)) {
    return "malformed shared access signature";
  }
  snprintf(expected, sizeof expected, "%s/devices/%s", a->hub_host, a->device_id);
  if (strcmp(resource, expected) != 0) {
    return "token for another resource";
  }
  char expiry_text[21];
  memcpy(expiry_text, se, se_len);
  expiry_text[se_len] = '\0';
  char* end = NULL;
  errno = 0;
  long long expiry = strtoll(expiry_text, &end, 10);
  if (errno != 0 || end == expiry_text || *end != '\0' || expiry < 0) {
    return "malformed shared access signature";
  }
  if (expiry <= (long long)time(NULL)) {
    return "token expired";
  }
  /* Signed: the resource as the token writes it, a line feed and the expiry. */
  char to_sign[1024 + 1 + 21];
  int to_sign_len = snprintf(to_sign, sizeof to_sign, "%.*s\n%s", (int)sr_len, sr, expiry_text);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (HMAC(EVP_sha256(), a->key, a->key_len, (const unsigned char*)to_sign, (size_t)to_sign_len,
           digest, &digest_len) == NULL) {
    return "token not checked";
  }
  unsigned char given[256];
  char given_text[257];
  if (!url_unquote(sig, sig_len, given_text)) {
    return "malformed shared access signature";
  }
  int given_len = base64_decode(given_text, strlen(given_text), given);
  if (given_len != (int)digest_len || CRYPTO_memcmp(given, digest, digest_len) != 0) {
    return "wrong signature";
  }
  *expiry_out = expiry;
  return NULL;
}

/* Why a device CONNECT is refused, or NULL. */
static const char* check_device(const struct hub_auth* a, const char* client_id,
                                const char* username, const char* password, long long* expiry_out) {
  if (client_id == NULL || strcmp(client_id, a->device_id) != 0) {
    return "unknown device";
  }
  char expected[1024];
  snprintf(expected, sizeof expected, "%s/%s/?api-version=%s", a->hub_host, a->device_id,
           a->api_version);
  if (username == NULL || strcmp(username, expected) != 0) {
    return "wrong user name";
  }
  const char* token_error = check_token(a, password, expiry_out);
  if (token_error != NULL) {
    return token_error;
  }
  if (a->refuse) {
    return "connections refused";
  }
  return NULL;
}

/* One JSON line per device CONNECT, appended in one write. */
static void record_connect(const struct hub_auth* a, struct mosquitto* client, const char* username,
                           const char* refusal, long long expiry) {
  if (a->connect_record == NULL) {
    return;
  }
  char line[4096];
  size_t used = 0;
  struct timeval now;
  gettimeofday(&now, NULL);
  struct tm utc;
  gmtime_r(&now.tv_sec, &utc);
  char stamp[64];
  snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", utc.tm_year + 1900,
           utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
           (long)(now.tv_usec / 1000));
  const char* client_id = mosquitto_client_id(client);
  char numbers[160];
  snprintf(numbers, sizeof numbers,
           "\", \"protocol_level\": %d, \"clean_session\": %s, \"keep_alive\": %d, \"username\": ",
           mosquitto_client_protocol_version(client),
           mosquitto_client_clean_session(client) ? "true" : "false",
           mosquitto_client_keepalive(client));
  bool ok = json_append(line, sizeof line, &used, "{\"time\": \"") &&
            json_append(line, sizeof line, &used, stamp) &&
            json_append(line, sizeof line, &used, "\", \"client_id\": \"") &&
            json_text(line, sizeof line, &used, client_id ? client_id : "") &&
            json_append(line, sizeof line, &used, numbers);
  if (ok && username != NULL) {
    ok = json_append(line, sizeof line, &used, "\"") &&
         json_text(line, sizeof line, &used, username) &&
         json_append(line, sizeof line, &used, "\"");
  } else if (ok) {
    ok = json_append(line, sizeof line, &used, "null");
  }
  ok = ok && json_append(line, sizeof line, &used, ", \"accepted\": ") &&
       json_append(line, sizeof line, &used, refusal ? "false" : "true") &&
       json_append(line, sizeof line, &used, ", \"reason\": ");
  if (ok && refusal != NULL) {
    ok = json_append(line, sizeof line, &used, "\"") &&
         json_text(line, sizeof line, &used, refusal) &&
         json_append(line, sizeof line, &used, "\"");
  } else if (ok) {
    ok = json_append(line, sizeof line, &used, "null");
  }
  char expiry_text[40];
  if (expiry > 0) {
    snprintf(expiry_text, sizeof expiry_text, ", \"token_expiry\": %lld}\n", expiry);
  } else {
    snprintf(expiry_text, sizeof expiry_text, ", \"token_expiry\": null}\n");
  }
  ok = ok && json_append(line, sizeof line, &used, expiry_text);
  if (!ok) {
    mosquitto_log_printf(MOSQ_LOG_WARNING, "hub plugin: CONNECT record too long, not kept");
    return;
  }
  int fd = open(a->connect_record, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0 || write(fd, line, used) != (ssize_t)used) {
    mosquitto_log_printf(MOSQ_LOG_ERR, "hub plugin: cannot append to %s", a->connect_record);
  }
  if (fd >= 0) {
    close(fd);
  }
}

/* ---- broker events ---- */

static bool is_control_client(const struct hub_auth* a, struct mosquitto* client) {
  const char* user = mosquitto_client_username(client);
  return mosquitto_client_protocol(client) == mp_mqtt && user != NULL &&
         strcmp(user, a->control_user) == 0;
}

static int on_basic_auth(int event, void* event_data, void* userdata) {
  (void)event;
  struct mosquitto_evt_basic_auth* ed = event_data;
  struct hub_auth* a = userdata;
  if (mosquitto_client_protocol(ed->client) != mp_websockets) {
    /* The plain listener serves the simulator's own client only. */
    bool admitted = ed->username != NULL && ed->password != NULL &&
                    strcmp(ed->username, a->control_user) == 0 &&
                    same_secret(ed->password, strlen(ed->password), a->control_password,
                                strlen(a->control_password));
    return admitted ? MOSQ_ERR_SUCCESS : MOSQ_ERR_AUTH;
  }
  long long expiry = 0;
  const char* refusal =
      check_device(a, mosquitto_client_id(ed->client), ed->username, ed->password, &expiry);
  record_connect(a, ed->client, ed->username, refusal, expiry);
  if (refusal != NULL) {
    mosquitto_log_printf(MOSQ_LOG_NOTICE, "hub plugin: CONNECT refused: %s", refusal);
    return MOSQ_ERR_AUTH;
  }
  a->token_expiry = expiry;
  return MOSQ_ERR_SUCCESS;
}

/* The hub ends a connection whose token has run out. */
static int on_tick(int event, void* event_data, void* userdata) {
  (void)event;
  (void)event_data;
  struct hub_auth* a = userdata;
  if (a->token_expiry > 0 && (long long)time(NULL) >= a->token_expiry) {
    a->token_expiry = 0;
    mosquitto_log_printf(MOSQ_LOG_NOTICE, "hub plugin: token expired, connection closed");
    mosquitto_kick_client_by_clientid(a->device_id, false);
  }
  return MOSQ_ERR_SUCCESS;
}

static int on_acl_check(int event, void* event_data, void* userdata) {
  (void)event;
  struct mosquitto_evt_acl_check* ed = event_data;
  struct hub_auth* a = userdata;
  if (is_control_client(a, ed->client)) {
    return MOSQ_ERR_SUCCESS;
  }
  if (mosquitto_client_protocol(ed->client) != mp_websockets) {
    return MOSQ_ERR_ACL_DENIED;
  }
  char own[512];
  bool allowed = false;
  switch (ed->access) {
    case MOSQ_ACL_WRITE:
      snprintf(own, sizeof own, "devices/%s/messages/events/", a->device_id);
      allowed = starts_with(ed->topic, own) || starts_with(ed->topic, "$iothub/");
      break;
    case MOSQ_ACL_SUBSCRIBE:
    case MOSQ_ACL_READ:
      snprintf(own, sizeof own, "devices/%s/messages/devicebound/", a->device_id);
      allowed = starts_with(ed->topic, own) || starts_with(ed->topic, "$iothub/");
      break;
    case MOSQ_ACL_UNSUBSCRIBE:
      allowed = true;
      break;
    default:
      allowed = false;
  }
  if (!allowed) {
    mosquitto_log_printf(MOSQ_LOG_NOTICE, "hub plugin: access %d to '%s' denied", ed->access,
                         ed->topic ? ed->topic : "");
  }
  return allowed ? MOSQ_ERR_SUCCESS : MOSQ_ERR_ACL_DENIED;
}

static int on_control(int event, void* event_data, void* userdata) {
  (void)event;
  struct mosquitto_evt_control* ed = event_data;
  struct hub_auth* a = userdata;
  if (!is_control_client(a, ed->client)) {
    return MOSQ_ERR_ACL_DENIED;
  }
  char command[32];
  size_t len = ed->payloadlen < sizeof command - 1 ? ed->payloadlen : sizeof command - 1;
  memcpy(command, ed->payload, len);
  command[len] = '\0';
  if (strcmp(command, "refuse on") == 0) {
    a->refuse = true;
  } else if (strcmp(command, "refuse off") == 0) {
    a->refuse = false;
  } else if (strcmp(command, "drop") == 0) {
    mosquitto_kick_client_by_clientid(a->device_id, false);
  } else {
    mosquitto_log_printf(MOSQ_LOG_WARNING, "hub plugin: unknown control '%s'", command);
    return MOSQ_ERR_INVAL;
  }
  return MOSQ_ERR_SUCCESS;
}

/* ---- loading ---- */

/* The first line of a file, without its line end; false when it cannot be read or is empty. */
static bool read_secret(const char* path, char* out, size_t size) {
  FILE* f = fopen(path, "re");
  if (f == NULL) {
    return false;
  }
  bool ok = fgets(out, (int)size, f) != NULL;
  fclose(f);
  if (!ok) {
    return false;
  }
  out[strcspn(out, "\r\n")] = '\0';
  return out[0] != '\0';
}

static char* option(struct mosquitto_opt* options, int count, const char* name) {
  for (int i = 0; i < count; ++i) {
    if (strcmp(options[i].key, name) == 0) {
      return options[i].value;
    }
  }
  return NULL;
}

int mosquitto_plugin_version(int supported_version_count, const int* supported_versions) {
  for (int i = 0; i < supported_version_count; ++i) {
    if (supported_versions[i] == 5) {
      return 5;
    }
  }
  return -1;
}

int mosquitto_plugin_init(mosquitto_plugin_id_t* identifier, void** userdata,
                          struct mosquitto_opt* options, int option_count) {
  struct hub_auth* a = &g_auth;
  memset(a, 0, sizeof *a);
  a->id = identifier;
  a->device_id = option(options, option_count, "device_id");
  a->hub_host = option(options, option_count, "hub_host");
  a->api_version = option(options, option_count, "api_version");
  a->control_user = option(options, option_count, "control_user");
  a->connect_record = option(options, option_count, "connect_record");
  const char* key_file = option(options, option_count, "device_key_file");
  const char* password_file = option(options, option_count, "control_password_file");
  if (a->device_id == NULL || a->hub_host == NULL || a->api_version == NULL ||
      a->control_user == NULL || key_file == NULL || password_file == NULL) {
    mosquitto_log_printf(MOSQ_LOG_ERR, "hub plugin: an option is missing");
    return MOSQ_ERR_INVAL;
  }
  char key_text[MAX_SECRET];
  if (!read_secret(key_file, key_text, sizeof key_text) ||
      !read_secret(password_file, a->control_password, sizeof a->control_password)) {
    mosquitto_log_printf(MOSQ_LOG_ERR, "hub plugin: cannot read the device key or password");
    return MOSQ_ERR_INVAL;
  }
  unsigned char key[MAX_SECRET];
  a->key_len = base64_decode(key_text, strlen(key_text), key);
  OPENSSL_cleanse(key_text, sizeof key_text);
  if (a->key_len <= 0) {
    mosquitto_log_printf(MOSQ_LOG_ERR, "hub plugin: the device key is not base64");
    return MOSQ_ERR_INVAL;
  }
  memcpy(a->key, key, (size_t)a->key_len);
  OPENSSL_cleanse(key, sizeof key);
  *userdata = a;
  int rc = mosquitto_callback_register(identifier, MOSQ_EVT_BASIC_AUTH, on_basic_auth, NULL, a);
  if (rc == MOSQ_ERR_SUCCESS) {
    rc = mosquitto_callback_register(identifier, MOSQ_EVT_ACL_CHECK, on_acl_check, NULL, a);
  }
  if (rc == MOSQ_ERR_SUCCESS) {
    rc = mosquitto_callback_register(identifier, MOSQ_EVT_CONTROL, on_control, CONTROL_TOPIC, a);
  }
  if (rc == MOSQ_ERR_SUCCESS) {
    rc = mosquitto_callback_register(identifier, MOSQ_EVT_TICK, on_tick, NULL, a);
  }
  return rc;
}

int mosquitto_plugin_cleanup(void* userdata, struct mosquitto_opt* options, int option_count) {
  (void)options;
  (void)option_count;
  struct hub_auth* a = userdata;
  if (a == NULL) {
    return MOSQ_ERR_SUCCESS;
  }
  mosquitto_callback_unregister(a->id, MOSQ_EVT_BASIC_AUTH, on_basic_auth, NULL);
  mosquitto_callback_unregister(a->id, MOSQ_EVT_ACL_CHECK, on_acl_check, NULL);
  mosquitto_callback_unregister(a->id, MOSQ_EVT_CONTROL, on_control, CONTROL_TOPIC);
  mosquitto_callback_unregister(a->id, MOSQ_EVT_TICK, on_tick, NULL);
  OPENSSL_cleanse(a->key, sizeof a->key);
  OPENSSL_cleanse(a->control_password, sizeof a->control_password);
  return MOSQ_ERR_SUCCESS;
}
