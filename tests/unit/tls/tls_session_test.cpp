#include "tls/tls_session.hpp"

#include <gtest/gtest.h>

#include <string>

#include "unit/tls/session_driver.hpp"
#include "unit/tls/tls12_client.hpp"

namespace onesite::tls {
namespace {

using namespace test;

using ReadStatus = TlsSession::ReadStatus;

ReadStatus readOnce(TlsSession& session, std::string& data) {
  char buffer[256];
  std::size_t got = 0;
  ReadStatus status = session.read(buffer, sizeof buffer, got);
  data.assign(buffer, got);
  return status;
}

// A renegotiating ClientHello on an established TLS 1.2 connection is
// refused with a fatal unexpected_message alert and ends the connection,
// whether or not the client signalled secure renegotiation in its first
// hello (which decides whether the library would rather send a warning).
TEST(TlsSessionTest, RenegotiationIsRefusedWithFatalUnexpectedMessage) {
  for (bool signal : {true, false}) {
    SCOPED_TRACE(signal ? "with renegotiation_info" : "without any renegotiation signal");
    SessionDriver server;
    Tls12Client client(Tls12Client::defaultHello(signal));
    ASSERT_TRUE(server.connect(client));
    EXPECT_EQ(server.session.state().version, 0x0303);

    std::string data;
    const std::string request = "GET / HTTP/1.1\r\n\r\n";
    server.session.receive(client.seal(Tls12Client::applicationData, text(request)));
    ASSERT_EQ(readOnce(server.session, data), ReadStatus::data);
    EXPECT_EQ(data, request);

    server.session.receive(client.seal(Tls12Client::handshakeType, client.renegotiationHello()));
    EXPECT_EQ(readOnce(server.session, data), ReadStatus::failed);
    client.receive(server.output());
    ASSERT_FALSE(client.failed());
    ASSERT_EQ(client.received().size(), 1u);
    EXPECT_EQ(client.received()[0].type, Tls12Client::alertType);
    EXPECT_EQ(client.received()[0].data, (Bytes{2, 10}));

    // Nothing more is read or written on the connection.
    server.session.receive(client.seal(Tls12Client::applicationData, text(request)));
    EXPECT_EQ(readOnce(server.session, data), ReadStatus::failed);
    EXPECT_FALSE(server.session.writeRecord("x", 1));
    EXPECT_TRUE(server.output().empty());
  }
}

}  // namespace
}  // namespace onesite::tls
