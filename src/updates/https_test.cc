/*
 * Runs the update check and download against a local TLS server to show which server certificates
 * the client accepts. The fixture makes a throwaway authority and two server certificates for each
 * test. A test chooses whether the client trusts that authority, starts a server with one
 * certificate, publishes a package with its manifest and calls Check. The trust setting belongs to
 * the whole process, so teardown resets it.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "updates/http.h"
#include "updates/sha256.h"
#include "updates/test_server.h"
#include "updates/updates.h"

namespace tovrix::updates {
namespace {

using testing::TestServer;
using tovrix::testing::quote;
using tovrix::testing::Scratch;
using tovrix::testing::sh;

// Compared character for character with the error text, so a change of that wording has to be
// repeated here.
constexpr const char* kNoAnswer = "无法连接更新服务，请检查网络或地址";

// A certificate authority of the test's own and server certificates it
// signed: one for this machine's loopback names, one for another host.
class Certificates {
 public:
  Certificates() {
    std::string d = quote(dir_.path());
    sh("cd " + d +
       " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
       " -subj '/CN=Tovrix Test Authority' -keyout ca.key -out ca.pem"
       " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign "
       "2>/dev/null");
    // Needs the ca.pem and ca.key made above. An address is matched against IP entries and a name
    // against DNS entries, so "local" carries one of each.
    sign("local", "DNS:localhost,IP:127.0.0.1");
    sign("other", "DNS:other.example");
  }
  std::string authority() const { return dir_ / "ca.pem"; }
  std::string cert(const std::string& name) const { return dir_ / (name + ".pem"); }
  std::string key(const std::string& name) const { return dir_ / (name + ".key"); }

 private:
  void sign(const std::string& name, const std::string& names) {
    std::string d = quote(dir_.path());
    tovrix::testing::writeFile(
        dir_ / (name + ".ext"),
        "subjectAltName=" + names + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    // openssl x509 -req does not take extensions from the request by default, so the alternative
    // names come in through -extfile.
    sh("cd " + d + " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=" +
       name + " -keyout " + name + ".key -out " + name + ".csr 2>/dev/null && openssl x509 -req -in " + name +
       ".csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile " + name + ".ext -out " + name +
       ".pem 2>/dev/null");
  }
  Scratch dir_;
};

std::string sha256(const std::string& data) {
  auto digest = Sha256::create();
  // EXPECT, since gtest's ASSERT macros only work in functions that return void.
  EXPECT_TRUE(digest.ok() && digest->add(data).ok());
  return digest->hex().value();
}

class UpdateHttps : public ::testing::Test {
 protected:
  // The client outlives the test, so an authority left set would still be trusted by later tests
  // in this process. A release build refuses the call, which is why the result is dropped.
  void TearDown() override { (void)trustAuthorityForTests(""); }

  // False in release builds, which trust only the system's store.
  bool trustTestAuthority() { return trustAuthorityForTests(certs_.authority()).ok(); }

  static void serve(const TestServer& server, const std::string& package) {
    server.put("Tovrix-Linux-x64.zip", package);
    nlohmann::json doc = {
        {"product", "tovrix"},
        {"version", "26.1218.0930"},
        {"packages", {{"linux-amd64", {{"size", package.size()}, {"sha256", sha256(package)}}}}}};
    server.put("latest.json", doc.dump());
  }

  Certificates certs_;
};

TEST_F(UpdateHttps, ChecksAndDownloadsFromATrustedServer) {
  if (!trustTestAuthority()) GTEST_SKIP() << "a release build trusts only the system's store";
  TestServer server(certs_.cert("local"), certs_.key("local"));
  ASSERT_TRUE(server.ok()) << server.problem();
  serve(server, "package over TLS");
  // One pass for each alternative name in the certificate.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    auto r = Check(Context::background(), server.url("/latest.json", host), "26.1215.1226", "linux-amd64");
    ASSERT_TRUE(r.ok()) << host << ": " << r.error().text();
    EXPECT_EQ(r->source, server.url("/Tovrix-Linux-x64.zip", host));
    Scratch folder;
    auto saved = r->Download(Context::background(), folder.path());
    ASSERT_TRUE(saved.ok()) << host << ": " << saved.error().text();
    EXPECT_EQ(tovrix::testing::readFile(*saved), "package over TLS");
  }
}

TEST_F(UpdateHttps, RefusesACertificateForAnotherHost) {
  if (!trustTestAuthority()) GTEST_SKIP() << "a release build trusts only the system's store";
  // Signed by the authority the client now trusts, so the chain verifies and only the host name is
  // wrong.
  TestServer server(certs_.cert("other"), certs_.key("other"));
  ASSERT_TRUE(server.ok()) << server.problem();
  serve(server, "package");
  auto r = Check(Context::background(), server.url("/latest.json"), "26.1215.1226", "linux-amd64");
  ASSERT_FALSE(r.ok());
  // A failed handshake ends the transfer without a status line, so status() stays 0 and fetch
  // returns this sentence instead of libcurl's error.
  EXPECT_EQ(r.error().text(), kNoAnswer);
  EXPECT_TRUE(server.requests().empty()) << "no request crosses a refused handshake";
}

// Also in release builds, where no test can add an authority.
TEST_F(UpdateHttps, TheSystemsStoreDoesNotKnowTheTestAuthority) {
  // The reverse case: the certificate fits the host, but its authority was never made known to the
  // client.
  TestServer server(certs_.cert("local"), certs_.key("local"));
  ASSERT_TRUE(server.ok()) << server.problem();
  serve(server, "package");
  auto r = Check(Context::background(), server.url("/latest.json"), "26.1215.1226", "linux-amd64");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), kNoAnswer);
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace tovrix::updates
