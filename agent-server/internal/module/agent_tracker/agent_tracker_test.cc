/*
 * Tests the store-less tracker and the collector, and pins the JSON form and type name of the
 * connection record, all without Redis.
 */
#include "agent-server/internal/module/agent_tracker/agent_tracker.h"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

namespace agent_server::module::agent_tracker {
namespace {

// Only the connection id varies, so tests can tell records apart by it while the other fields have
// known values to compare.
ConnectedAgentInfo Record(int64_t connection_id) {
  ConnectedAgentInfo info;
  info.set_connection_id(connection_id);
  info.set_agent_id(17);
  info.set_project_id(42);
  info.mutable_agent_meta()->set_version("v16.3.0");
  info.mutable_agent_meta()->set_commit_id("9a1b2c3");
  info.mutable_agent_meta()->set_pod_namespace("varnel-agent");
  info.mutable_agent_meta()->set_pod_name("agent-7d9f");
  info.mutable_connected_at()->set_seconds(1700000000);
  return info;
}

TEST(NopTrackerTest, TakesEveryRegistrationAndFindsNothing) {
  NopTracker tracker;
  // The context is cancelled before use, which would let a tracker that waits for an owner task
  // return false.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto info = std::make_shared<const ConnectedAgentInfo>(Record(1));
  // Even with an ended context: nothing waits for an owner task.
  EXPECT_TRUE(tracker.RegisterConnection(ctx, info));
  EXPECT_TRUE(tracker.UnregisterConnection(ctx, info));

  int calls = 0;
  auto count = [&](const ConnectedAgentInfo&) -> base::Result<bool> {
    ++calls;
    return false;
  };
  EXPECT_TRUE(tracker.GetConnectionsByAgentId(ctx, 17, count));
  EXPECT_TRUE(tracker.GetConnectionsByProjectId(ctx, 42, count));
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(tracker.Run(base::Context::Background()));
}

TEST(ConnectedAgentInfoCollectorTest, CollectsEveryRecordAndNeverStops) {
  ConnectedAgentInfoCollector collector;
  ConnectedAgentInfoCallback cb = collector.Collect();
  for (int64_t id : {5, 6, 7}) {
    // The result holds two answers: that the callback did not fail, and the false inside it that
    // keeps the query going.
    auto done = cb(Record(id));
    ASSERT_TRUE(done);
    EXPECT_FALSE(*done);
  }
  ASSERT_EQ(collector.Records().size(), 3u);
  EXPECT_EQ(collector.Records()[2].connection_id(), 7);
  EXPECT_EQ(collector.Records()[0].agent_meta().pod_name(), "agent-7d9f");
}

// The JSON mapping writes 64-bit integers as strings, hence "17" and "42", and the timestamp
// 1700000000 as 2023-11-14T22:13:20Z.
TEST(ConnectedAgentInfoTest, JsonNamesAndStoredTypeName) {
  std::string json;
  ASSERT_TRUE(google::protobuf::util::MessageToJsonString(Record(9), &json).ok());
  EXPECT_EQ(json,
            R"({"agentMeta":{"version":"v16.3.0","commitId":"9a1b2c3","podNamespace":"varnel-agent",)"
            R"("podName":"agent-7d9f"},"connectedAt":"2023-11-14T22:13:20Z","connectionId":"9","agentId":"17",)"
            R"("projectId":"42"})");
  // The Redis tracker stores records packed in Any and checks this type name on reading, so
  // renaming the message or its package would make stored records unreadable to it.
  google::protobuf::Any any;
  any.PackFrom(Record(9));
  EXPECT_EQ(any.type_url(), "type.googleapis.com/varnel.agent.agent_tracker.ConnectedAgentInfo");
}

}  // namespace
}  // namespace agent_server::module::agent_tracker
