// This program includes no generated header and uses none of the protocol's types, so every schema file
// below is in the descriptor registry only because linking the protocol library puts it there.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <memory>

namespace {

using google::protobuf::FileDescriptor;
using google::protobuf::Message;

TEST(RegistryTest, EverySchemaFileIsRegisteredByName) {
  const char* const kFiles[] = {
      "blob.proto",      "cleanup.proto",   "commit.proto",     "conflicts.proto", "diff.proto",
      "hook.proto",      "internal.proto",  "lint.proto",       "namespace.proto", "objectpool.proto",
      "operations.proto", "ref.proto",      "remote.proto",     "repository-service.proto",
      "server.proto",    "shared.proto",    "smarthttp.proto",  "ssh.proto",       "steerman.proto",
      "transaction.proto", "wiki.proto",
  };
  for (const char* name : kFiles) {
    SCOPED_TRACE(name);
    const FileDescriptor* f = google::protobuf::DescriptorPool::generated_pool()->FindFileByName(name);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->name(), name);
    EXPECT_EQ(f->package(), "tavrin");
    // The registry must also hand out working messages of the file, not only its descriptor.
    for (int i = 0; i < f->message_type_count(); ++i) {
      const Message* prototype =
          google::protobuf::MessageFactory::generated_factory()->GetPrototype(f->message_type(i));
      ASSERT_NE(prototype, nullptr) << f->message_type(i)->full_name();
      std::unique_ptr<Message> m(prototype->New());
      EXPECT_TRUE(m->ParseFromString(""));
      EXPECT_EQ(m->GetDescriptor(), f->message_type(i));
    }
  }
}

}  // namespace
