// The application updater's heavy steps on a 16 MiB package, each against its bare form:
// - the download by the updater against a bare libcurl transfer of the same file from the same
//   local HTTP server (bytes per second of each);
// - the signature and manifest check against the same reads with libzip, the same hashes and the
//   one signature check, with nothing compared (the extraction of the same package is given
//   beside it);
// - the extraction against the same members written with bare open, write and chmod calls.
// Each pair also runs alternated in one loop, so that load on the machine weighs on both alike;
// the bare forms move the bytes in pieces of 1 MiB, the fewest calls the libraries allow. The
// ratio is taken on this thread's processor time (the forms differ by less than load on the
// machine moves their wall times, the download's most of all: its server is the test's HTTP peer, a
// process of its own); the wall times' ratio is given beside it.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/swapped_pairs.hpp"
#include "log/log_handler.hpp"
#include "tests/fixtures/signal_process.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "toolbox/appupdater/app_updater.hpp"
#include "toolbox/appupdater/package_signature.hpp"
#include "toolbox/misc/files.hpp"

namespace {

namespace fs = std::filesystem;
constexpr size_t PACKAGE_BYTES = 16 << 20;
constexpr size_t BARE_PIECE = 1 << 20;

struct Package {
  dcf::testing::TempDir dir{"dcf-bench-pkg"};
  std::string public_hex;
  fs::path path = dir.path() / "dc-faxon_v2.6.0.zip";
  std::vector<std::string> contents;

  Package() {
    if (sodium_init() < 0) {
      throw std::runtime_error("sodium");
    }
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    char hex[65];
    sodium_bin2hex(hex, sizeof hex, pk, sizeof pk);
    public_hex = hex;
    std::mt19937 random(1);
    std::vector<std::string> names;
    std::string manifest;
    for (int i = 0; i < 64; ++i) {
      std::string data(PACKAGE_BYTES / 64, '\0');
      for (char& c : data) {
        c = static_cast<char>(random() % 64);  // compressible a little, like a release
      }
      names.push_back("lib/part" + std::to_string(i));
      contents.push_back(std::move(data));
    }
    names.push_back("VERSION");
    contents.push_back("2.6.0\n");
    for (size_t i = 0; i < names.size(); ++i) {
      unsigned char digest[crypto_hash_sha256_BYTES];
      crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(contents[i].data()),
                         contents[i].size());
      char dhex[65];
      sodium_bin2hex(dhex, sizeof dhex, digest, sizeof digest);
      manifest += std::string(dhex) + " " + std::to_string(contents[i].size()) + " 100644 " +
                  names[i] + "\n";
    }
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(manifest.data()),
                         manifest.size(), sk);
    char shex[2 * crypto_sign_BYTES + 1];
    sodium_bin2hex(shex, sizeof shex, sig, sizeof sig);
    names.push_back("MANIFEST");
    contents.push_back(manifest);
    names.push_back("MANIFEST.sig");
    contents.push_back(shex);
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    for (size_t i = 0; i < names.size(); ++i) {
      zip_source_t* source = zip_source_buffer(archive, contents[i].data(), contents[i].size(), 0);
      const zip_int64_t index = zip_file_add(archive, names[i].c_str(), source, 0);
      zip_file_set_external_attributes(archive, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX,
                                       0100644u << 16);
    }
    zip_close(archive);
  }
};

Package& package() {
  static Package made;
  return made;
}

// Long enough for a few dozen pairs of the alternated loops (a few when only smoke-tested).
double paired_min_time() {
  return std::getenv("DCF_BENCH_SMOKE") != nullptr ? 0.01 : 3.0;
}

// The local HTTP server of the tests, serving the package's folder.
struct Server {
  pid_t pid = -1;
  int port = 0;
  explicit Server(const fs::path& root) {
    int out[2];
    if (::pipe(out) != 0) {
      throw std::runtime_error("pipe");
    }
    pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      // argv[0] is the full path of the system interpreter: the peer then runs with the system's
      // own library, never with whatever interpreter a bare name would find first on PATH.
      ::execl("/usr/bin/python3", "/usr/bin/python3",
              DCF_SOURCE_DIR "/tests/appupdater/peers/http_peer.py", "--root", root.c_str(),
              nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') {
      line += c;
    }
    ::close(out[0]);
    port = std::stoi(line);
  }
  ~Server() {
    dcf::testing::signal_process(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

size_t write_fd(char* data, size_t size, size_t count, void* user) {
  return static_cast<size_t>(::write(*static_cast<int*>(user), data, size * count));
}

// The package served, and the updater set up to download it into a folder of its own.
struct Download {
  Download() {
    dcf::log::LogHandler::instance().get_logger("AppUpdater").set_level(dcf::log::CRITICAL);
    updater.initialize(target.path().string(), (target.path() / "dc_faxon").string(),
                       (target.path() / "zip").string());
  }
  void by_updater() { updater._download_http(url, (target.path() / "zip/p.zip").string()); }

  Package& pkg = package();
  Server server{pkg.dir.path()};
  dcf::testing::TempDir target{"dcf-bench-dl"};
  dcf::appupdater::AppUpdater& updater = dcf::appupdater::AppUpdater::instance();
  const std::string url =
      "http://127.0.0.1:" + std::to_string(server.port) + "/dc-faxon_v2.6.0.zip";
};

void BM_UpdaterDownload(benchmark::State& state) {
  Download download;
  Package& pkg = download.pkg;
  for (auto _ : state) {
    download.by_updater();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fs::file_size(pkg.path)));
}
BENCHMARK(BM_UpdaterDownload)->Unit(benchmark::kMillisecond)->UseRealTime();

void report(benchmark::State& state, const dcf::bench::SwappedTimes& times) {
  state.counters["floor_ms"] = times.wall.bare_ns_per(state.iterations()) / 1e6;
  state.counters["floor_cpu_ms"] = times.cpu.bare_ns_per(state.iterations()) / 1e6;
  state.counters["wall_over_floor"] = times.wall.ratio();
  state.counters["floor_ratio"] = times.cpu.ratio();
}

// The bare transfer: one easy handle, the body written to the file as it comes.
void bare_curl_download(const std::string& url, const std::string& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, write_fd);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &fd);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, long(BARE_PIECE));
  curl_easy_perform(easy);
  curl_easy_cleanup(easy);
  ::close(fd);
}

void BM_BareCurlDownload(benchmark::State& state) {
  Package& pkg = package();
  Server server(pkg.dir.path());
  dcf::testing::TempDir target("dcf-bench-dl");
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string url =
      "http://127.0.0.1:" + std::to_string(server.port) + "/dc-faxon_v2.6.0.zip";
  const std::string file = (target.path() / "p.zip").string();
  for (auto _ : state) {
    bare_curl_download(url, file);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fs::file_size(pkg.path)));
}
BENCHMARK(BM_BareCurlDownload)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SignatureAndManifestCheck(benchmark::State& state) {
  Package& pkg = package();
  for (auto _ : state) {
    dcf::appupdater::verify_package(pkg.path, pkg.public_hex);
  }
}
BENCHMARK(BM_SignatureAndManifestCheck)->Unit(benchmark::kMillisecond);

void BM_Extraction(benchmark::State& state) {
  Package& pkg = package();
  dcf::testing::TempDir target("dcf-bench-ex");
  int round = 0;
  for (auto _ : state) {
    const fs::path dst = target.path() / std::to_string(round++);
    dcf::toolbox::extract_zip_with_permissions(pkg.path, dst);
    state.PauseTiming();
    fs::remove_all(dst);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Extraction)->Unit(benchmark::kMillisecond);

// Both transfers from the same server, alternated.
void BM_DownloadOverBareCurl(benchmark::State& state) {
  Download download;
  const std::string bare_file = (download.target.path() / "bare.zip").string();
  const dcf::bench::SwappedTimes times = dcf::bench::swapped_loop(
      state, [&] { bare_curl_download(download.url, bare_file); }, [&] { download.by_updater(); },
      [] {});
  report(state, times);
}
BENCHMARK(BM_DownloadOverBareCurl)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(paired_min_time());

// The bare form of the check: the manifest and the signature read whole, the signature checked
// over the manifest, and every member read through the same hash; nothing parsed or compared.
void bare_check(const Package& pkg) {
  zip_t* archive = zip_open(pkg.path.c_str(), ZIP_RDONLY, nullptr);
  std::vector<unsigned char> buffer(BARE_PIECE);
  auto read_whole = [&](const char* name) {
    std::string text;
    zip_file_t* file = zip_fopen(archive, name, 0);
    for (zip_int64_t n; (n = zip_fread(file, buffer.data(), buffer.size())) > 0;) {
      text.append(reinterpret_cast<const char*>(buffer.data()), size_t(n));
    }
    zip_fclose(file);
    return text;
  };
  const std::string manifest = read_whole("MANIFEST");
  const std::string signature_hex = read_whole("MANIFEST.sig");
  unsigned char key[crypto_sign_PUBLICKEYBYTES];
  unsigned char signature[crypto_sign_BYTES];
  sodium_hex2bin(key, sizeof key, pkg.public_hex.data(), pkg.public_hex.size(), nullptr, nullptr,
                 nullptr);
  sodium_hex2bin(signature, sizeof signature, signature_hex.data(), signature_hex.size(), nullptr,
                 nullptr, nullptr);
  benchmark::DoNotOptimize(crypto_sign_verify_detached(
      signature, reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size(), key));
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    EVP_MD_CTX* sha = EVP_MD_CTX_new();
    EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
    zip_file_t* file = zip_fopen_index(archive, zip_uint64_t(i), 0);
    for (zip_int64_t n; (n = zip_fread(file, buffer.data(), buffer.size())) > 0;) {
      EVP_DigestUpdate(sha, buffer.data(), size_t(n));
    }
    zip_fclose(file);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(sha, digest, &size);
    benchmark::DoNotOptimize(digest);
    EVP_MD_CTX_free(sha);
  }
  zip_close(archive);
}

void BM_CheckOverBareHashes(benchmark::State& state) {
  Package& pkg = package();
  const dcf::bench::SwappedTimes times = dcf::bench::swapped_loop(
      state, [&] { bare_check(pkg); },
      [&] { dcf::appupdater::verify_package(pkg.path, pkg.public_hex); }, [] {});
  report(state, times);
}
BENCHMARK(BM_CheckOverBareHashes)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(paired_min_time());

// The bare form of the extraction: the folders made and held open, each member read in the same
// chunks and written to a new file in its folder, its mode set.
void bare_extract(const Package& pkg, const fs::path& dst) {
  zip_t* archive = zip_open(pkg.path.c_str(), ZIP_RDONLY, nullptr);
  ::mkdir(dst.c_str(), 0755);
  const int top = ::open(dst.c_str(), O_RDONLY | O_DIRECTORY);
  ::mkdirat(top, "lib", 0755);
  const int lib = ::openat(top, "lib", O_RDONLY | O_DIRECTORY);
  std::vector<char> buffer(BARE_PIECE);
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const std::string name = zip_get_name(archive, zip_uint64_t(i), 0);
    const bool in_lib = name.rfind("lib/", 0) == 0;
    zip_file_t* file = zip_fopen_index(archive, zip_uint64_t(i), 0);
    const int fd = ::openat(in_lib ? lib : top, in_lib ? name.c_str() + 4 : name.c_str(),
                            O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (zip_int64_t n; (n = zip_fread(file, buffer.data(), buffer.size())) > 0;) {
      (void)!::write(fd, buffer.data(), size_t(n));
    }
    ::fchmod(fd, 0644);
    ::close(fd);
    zip_fclose(file);
  }
  ::close(lib);
  ::close(top);
  zip_close(archive);
}

// Both extractions into fresh folders, alternated; the folders removed between rounds.
void BM_ExtractionOverBareWrites(benchmark::State& state) {
  Package& pkg = package();
  dcf::testing::TempDir target("dcf-bench-ex");
  const fs::path bare_dst = target.path() / "bare";
  const fs::path our_dst = target.path() / "ours";
  const dcf::bench::SwappedTimes times = dcf::bench::swapped_loop(
      state, [&] { bare_extract(pkg, bare_dst); },
      [&] { dcf::toolbox::extract_zip_with_permissions(pkg.path, our_dst); },
      [&] {
        fs::remove_all(bare_dst);
        fs::remove_all(our_dst);
      });
  report(state, times);
}
BENCHMARK(BM_ExtractionOverBareWrites)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(paired_min_time());

}  // namespace
