// The application updater's two heavy steps against their baselines:
// - the download of a 16 MiB package by the updater against a bare libcurl transfer of the same
//   file from the same local HTTP server (bytes per second of each);
// - the signature and manifest check of a package against the extraction of the same package.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "log/log_handler.hpp"
#include "tests/fixtures/temp_dir.hpp"
#include "toolbox/appupdater/app_updater.hpp"
#include "toolbox/appupdater/package_signature.hpp"
#include "toolbox/misc/files.hpp"

namespace {

namespace fs = std::filesystem;
constexpr size_t PACKAGE_BYTES = 16 << 20;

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
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

size_t write_fd(char* data, size_t size, size_t count, void* user) {
  return static_cast<size_t>(::write(*static_cast<int*>(user), data, size * count));
}

void BM_UpdaterDownload(benchmark::State& state) {
  Package& pkg = package();
  Server server(pkg.dir.path());
  dcf::testing::TempDir target("dcf-bench-dl");
  dcf::log::LogHandler::instance().get_logger("AppUpdater").set_level(dcf::log::CRITICAL);
  auto& updater = dcf::appupdater::AppUpdater::instance();
  updater.initialize(target.path().string(), (target.path() / "dc_faxon").string(),
                     (target.path() / "zip").string());
  const std::string url =
      "http://127.0.0.1:" + std::to_string(server.port) + "/dc-faxon_v2.6.0.zip";
  for (auto _ : state) {
    updater._download_http(url, (target.path() / "zip/p.zip").string());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(fs::file_size(pkg.path)));
}
BENCHMARK(BM_UpdaterDownload)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareCurlDownload(benchmark::State& state) {
  Package& pkg = package();
  Server server(pkg.dir.path());
  dcf::testing::TempDir target("dcf-bench-dl");
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string url =
      "http://127.0.0.1:" + std::to_string(server.port) + "/dc-faxon_v2.6.0.zip";
  const std::string file = (target.path() / "p.zip").string();
  for (auto _ : state) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    CURL* easy = curl_easy_init();
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, write_fd);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &fd);
    curl_easy_perform(easy);
    curl_easy_cleanup(easy);
    ::close(fd);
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

}  // namespace
