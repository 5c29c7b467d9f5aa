/*
 * Pins the wire form of the two records and how the router record travels. The expected JSON is
 * spelled out as text, so a change in key order, spelling or spacing fails here. The injection
 * test reads the metadata of both contexts, the new one and the one it came from.
 */
#include "repository-tools/internal/transaction/txinfo/txinfo.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "pillar/rpc/metadata.h"

namespace repository_tools::transaction::txinfo {
namespace {

TEST(SteermanServerTest, AddressPrefersSocketThenTlsThenPlain) {
  EXPECT_EQ((SteermanServer{.listen_addr = "tcp://a:1", .tls_listen_addr = "tls://b:2", .socket_path = "/s"})
                .Address()
                .value(),
            "/s");
  EXPECT_EQ((SteermanServer{.listen_addr = "tcp://a:1", .tls_listen_addr = "tls://b:2"}).Address().value(),
            "tls://b:2");
  EXPECT_EQ((SteermanServer{.listen_addr = "tcp://a:1"}).Address().value(), "tcp://a:1");
  EXPECT_EQ(SteermanServer{}.Address().error().Text(), "no address configured");
}

// Covers both sides of the zero rule, then decodes the second form back into an equal record.
TEST(SteermanServerTest, SerializeLeavesOutAZeroBackchannel) {
  SteermanServer s{.listen_addr = "tcp://a:1", .token = "t"};
  EXPECT_EQ(base::Base64Decode(s.Serialize().value()).value(),
            R"({"listen_addr":"tcp://a:1","tls_listen_addr":"","socket_path":"","token":"t"})");
  s.backchannel_id = 7;
  EXPECT_EQ(base::Base64Decode(s.Serialize().value()).value(),
            R"({"backchannel_id":7,"listen_addr":"tcp://a:1","tls_listen_addr":"","socket_path":"","token":"t"})");
  EXPECT_EQ(SteermanServerFromJson(nlohmann::json::parse(base::Base64Decode(s.Serialize().value()).value())).value(),
            s);
}

TEST(SteermanServerTest, InjectReplacesTheRouterKeyInACopy) {
  pillar::rpc::Metadata md;
  md.Set("tavrin-steerman-server", {"old"});
  md.Set("other", {"kept"});
  base::Context ctx = pillar::rpc::WithIncomingMetadata(base::Context::Background(), md);
  SteermanServer s{.socket_path = "/run/steerman.sock", .token = "secret"};
  base::Context injected = s.Inject(ctx).value();
  EXPECT_EQ(pillar::rpc::IncomingMetadata(injected)->Get("tavrin-steerman-server"),
            std::vector<std::string>{s.Serialize().value()});
  EXPECT_EQ(pillar::rpc::IncomingMetadata(injected)->Get("other"), std::vector<std::string>{"kept"});
  // The source context still has its old value, so Inject worked on a copy.
  EXPECT_EQ(pillar::rpc::IncomingMetadata(ctx)->Get("tavrin-steerman-server"), std::vector<std::string>{"old"});

  // Starting from a context with no metadata gives exactly the one router entry.
  base::Context fresh = s.Inject(base::Context::Background()).value();
  EXPECT_EQ(pillar::rpc::IncomingMetadata(fresh)->size(), 1u);
}

TEST(TransactionTest, JsonForms) {
  Transaction tx{.id = 3, .node = "node-1", .primary = true};
  EXPECT_EQ(ToJson(tx).dump(), R"({"id":3,"node":"node-1","primary":true})");
  // Keys in another case are matched, the unknown "x" is skipped and the absent backchannel ID
  // stays 0.
  EXPECT_EQ(TransactionFromJson(nlohmann::json::parse(R"({"ID":3,"Node":"node-1","primary":true,"x":1})")).value(),
            tx);
  // A number in quotes is a wrong type and is not converted.
  EXPECT_FALSE(TransactionFromJson(nlohmann::json::parse(R"({"id":"3"})")).has_value());
}

}  // namespace
}  // namespace repository_tools::transaction::txinfo
