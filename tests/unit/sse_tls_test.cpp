// https event streams: the certificate and the host name are verified, and SNI is sent.
//
// A throw-away CA made with the openssl tool stands in for the system store: OpenSSL's default
// verify paths honour SSL_CERT_FILE, which is set before this process makes its first https
// connection.
#include "platform/mcp/sse_transport.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "sse_test_peer.hpp"
#include "transport_text.hpp"

namespace qel::mcp {
namespace {

using namespace qel::mcp::testing;
using ::testing::HasSubstr;
namespace fs = std::filesystem;

class SseTls : public ::testing::Test {
   protected:
    static void SetUpTestSuite() {
        directory_ = new fs::path(fs::temp_directory_path() / ("qel-sse-tls-" + std::to_string(getpid())));
        fs::create_directories(*directory_);
        std::ofstream(*directory_ / "server.ext") << "subjectAltName=DNS:localhost\n";
        const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2";
        std::string script = "cd '" + directory_->string() + "' && " +
                             "openssl req -x509" + key + " -keyout ca.key -out ca.pem -subj /CN=qel-test-ca && " +
                             "openssl req" + key + " -keyout server.key -out server.csr -subj /CN=localhost && " +
                             "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 " +
                             "-extfile server.ext -out server.pem && " +
                             "openssl req -x509" + key + " -keyout self.key -out self.pem -subj /CN=localhost " +
                             "-addext subjectAltName=DNS:localhost";
        made_ = std::system(("( " + script + " ) >/dev/null 2>&1").c_str()) == 0;
        setenv("SSL_CERT_FILE", (*directory_ / "ca.pem").c_str(), 1);
    }
    static void TearDownTestSuite() {
        std::error_code ignored;
        fs::remove_all(*directory_, ignored);
        delete directory_;
    }
    void SetUp() override { ASSERT_TRUE(made_) << "openssl could not make the test certificates"; }

    static std::vector<std::string> server_arguments(const std::string& name) {
        return {"tls", (*directory_ / (name + ".pem")).string(), (*directory_ / (name + ".key")).string()};
    }

    static inline fs::path* directory_ = nullptr;
    static inline bool made_ = false;
};

TEST_F(SseTls, TrustedCertificateForTheNameConnectsAndSendsSni) {
    ScriptPeer server("sse-fault-server.mjs", server_arguments("server"));
    std::optional<std::string> first;
    std::optional<std::string> echoed;
    run_with_deadline([&](asio::any_io_executor ex) -> awaitable<void> {
        auto transport = co_await open_sse_transport(ex, server.url("/sse", "https", "localhost"));
        first = co_await test::receive_text(*transport);
        co_await transport->send(test::outgoing(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"));
        echoed = co_await test::receive_text(*transport);
        co_await transport->close();
    });
    ASSERT_TRUE(first);
    EXPECT_EQ(nlohmann::json::parse(*first)["servername"], "localhost");
    ASSERT_TRUE(echoed);
    EXPECT_EQ(nlohmann::json::parse(*echoed)["path"], "/messages");
}

TEST_F(SseTls, UntrustedOrMismatchedCertificatesAreRefused) {
    struct Case {
        const char* certificate;
        const char* host;
        const char* error;
    };
    for (Case c : {Case{"self", "localhost", "certificate verify failed: self-signed certificate"},
                   Case{"server", "127.0.0.1", "certificate verify failed: IP address mismatch"}}) {
        ScriptPeer server("sse-fault-server.mjs", server_arguments(c.certificate));
        std::string failure;
        run_with_deadline([&](asio::any_io_executor ex) -> awaitable<void> {
            failure = co_await failure_of(open_sse_transport(ex, server.url("/sse", "https", c.host)));
        });
        EXPECT_THAT(failure, HasSubstr("TLS handshake with"));
        EXPECT_THAT(failure, HasSubstr(c.error)) << c.certificate << " at " << c.host;
    }
}

}  // namespace
}  // namespace qel::mcp
