// The content directory the server tests share, and the helpers around the
// reference update server process.
#pragma once

#include <filesystem>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "bird_sample.h"
#include "process.h"
#include "tempdir.h"
#include "update_server_fixture.h"

namespace qwtest {

// Module 000012AB offers builds 1234 (2.10.3, the one it should run, firmware
// identifier "F") and 1300 (2.9.0) and has a token; module DEADDEAD offers
// build 77 with the default settings. Two fingerprints are known.
struct ServerContent {
  std::string bird1234, bird1300, bird77;

  void fill(const TempDir &dir) {
    namespace fs = std::filesystem;
    fs::create_directories(dir / "devices/000012AB");
    fs::create_directories(dir / "devices/DEADDEAD");
    bird1234 = MakeBird(1234, "2.10.3", 0x12AB, std::string(3000, 'x'));
    bird1300 = MakeBird(1300, "2.9.0", 0x12AB);
    bird77 = MakeBird(77, "1.0.0", 0xDEADDEAD);
    dir.write("devices/000012AB/1234.bird", bird1234);
    dir.write("devices/000012AB/1300.bird", bird1300);
    dir.write("devices/000012AB/notes.txt", "not a build");
    dir.write("devices/000012AB/device.conf", "# module 12AB\nfirmware = F\nbuild = 1234\n");
    dir.write("devices/000012AB/token.jwt", "eyJhbGciOiJIUzI1NiJ9.eyJmZWF0dXJlcyI6W119.c2lnbmF0dXJl\n");
    dir.write("devices/DEADDEAD/77.bird", bird77);
    dir.write("recovery.conf", "# fingerprint            serial    build\n"
                               "00000001 00000002 00000003 00000004 000012AB 1300\n"
                               "0000000A 0000000B 0000000C 0000000D DEADDEAD\n");
  }
};

// A loopback port on which nothing listens (bound, then released).
inline int ClosedLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

// One reference server with the shared content for a whole test suite.
class ServerSuite : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    content_ = new ServerContent;
    content_->fill(*dir_);
    server_ = new UpdateServerProcess;
    if (!server_->Start({dir_->path(), "", "", *dir_ / "requests.log"}))
      start_error_ = new std::string(server_->error());
  }
  static void TearDownTestSuite() {
    delete server_;
    delete content_;
    delete dir_;
    delete start_error_;
    server_ = nullptr;
    content_ = nullptr;
    dir_ = nullptr;
    start_error_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(start_error_, nullptr) << *start_error_; }

  static const std::string &url() { return server_->url(); }
  static std::string origin() { return server_->origin(); }
  static const ServerContent &content() { return *content_; }
  static const TempDir &dir() { return *dir_; }
  // The request target of the server's last logged request.
  static std::string lastTarget() {
    std::vector<std::string> lines = Lines(ReadFile(*dir_ / "requests.log"));
    if (lines.empty())
      return {};
    const std::string &last = lines.back(); // "STATUS GET TARGET"
    size_t sp = last.find(' ', last.find(' ') + 1);
    return sp == std::string::npos ? std::string() : last.substr(sp + 1);
  }

  static inline TempDir *dir_ = nullptr;
  static inline ServerContent *content_ = nullptr;
  static inline UpdateServerProcess *server_ = nullptr;
  static inline std::string *start_error_ = nullptr;
};

} // namespace qwtest
