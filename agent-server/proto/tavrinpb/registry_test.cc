// This program includes no generated header and uses none of the protocol's types, so everything below is
// in the descriptor registry only because linking the agent server's build of the protocol puts it there.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::Message;

// The process-wide pool of generated files, which protobuf owns, so nothing here may free it.
const DescriptorPool& Pool() { return *DescriptorPool::generated_pool(); }

// Names come in order of declaration, so a comparison with a list pins the order too. An unknown
// service is reported and gives an empty list; a fatal assertion is not possible in a function
// that returns a value, hence the null test in the loop.
std::vector<std::string> MethodNames(const char* service) {
  const auto* s = Pool().FindServiceByName(service);
  EXPECT_NE(s, nullptr) << service;
  std::vector<std::string> names;
  for (int i = 0; s != nullptr && i < s->method_count(); ++i) names.push_back(s->method(i)->name());
  return names;
}

// The files are registered under bare names without a directory, and lookup is by exactly that
// name, so a build that registered them under a path would fail here.
TEST(AgentServerRegistryTest, EverySchemaFileIsRegisteredByName) {
  const char* const kFiles[] = {
      "blob.proto",      "cleanup.proto",   "commit.proto",     "conflicts.proto", "diff.proto",
      "hook.proto",      "internal.proto",  "lint.proto",       "namespace.proto", "objectpool.proto",
      "operations.proto", "ref.proto",      "remote.proto",     "repository-service.proto",
      "server.proto",    "shared.proto",    "smarthttp.proto",  "ssh.proto",       "steerman.proto",
      "transaction.proto", "wiki.proto",
  };
  for (const char* name : kFiles) {
    SCOPED_TRACE(name);
    const FileDescriptor* f = Pool().FindFileByName(name);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->package(), "tavrin");
    // Finds the generated class through the factory, as no class name can be used here. An empty
    // input encodes a message with no fields set, so parsing it into a new instance shows that the
    // class itself is usable and not only its descriptor present.
    for (int i = 0; i < f->message_type_count(); ++i) {
      const Message* prototype =
          google::protobuf::MessageFactory::generated_factory()->GetPrototype(f->message_type(i));
      ASSERT_NE(prototype, nullptr) << f->message_type(i)->full_name();
      // `New` hands ownership to the caller.
      std::unique_ptr<Message> m(prototype->New());
      EXPECT_TRUE(m->ParseFromString(""));
    }
  }
}

TEST(AgentServerRegistryTest, TheEarlierBlobAndWikiServicesDeclareTheirOlderCalls) {
  EXPECT_EQ(MethodNames("tavrin.BlobService"),
            (std::vector<std::string>{"GetBlob", "GetBlobs", "GetLFSPointers", "GetNewLFSPointers",
                                      "GetAllLFSPointers", "ListLFSPointers", "ListAllLFSPointers"}));
  EXPECT_EQ(MethodNames("tavrin.WikiService"),
            (std::vector<std::string>{"WikiGetPageVersions", "WikiWritePage", "WikiUpdatePage", "WikiDeletePage",
                                      "WikiFindPage", "WikiFindFile", "WikiGetAllPages", "WikiListPages"}));

  // The options are found by name and later read by reflection, since their generated accessors
  // would need a header. Both come from the same pool as the methods, which reflection on the
  // methods' options requires.
  const FieldDescriptor* op_type = Pool().FindExtensionByName("tavrin.op_type");
  const FieldDescriptor* target_repository = Pool().FindExtensionByName("tavrin.target_repository");
  ASSERT_NE(op_type, nullptr);
  ASSERT_NE(target_repository, nullptr);
  struct Call {
    const char* method;
    const char* request;
    const char* response;
  };
  // For these calls one request brings a stream of responses; each row is looked up by its full
  // name, package and service included.
  const Call calls[] = {
      {"tavrin.BlobService.GetNewLFSPointers", "tavrin.GetNewLFSPointersRequest", "tavrin.GetNewLFSPointersResponse"},
      {"tavrin.BlobService.GetAllLFSPointers", "tavrin.GetAllLFSPointersRequest", "tavrin.GetAllLFSPointersResponse"},
      {"tavrin.WikiService.WikiFindFile", "tavrin.WikiFindFileRequest", "tavrin.WikiFindFileResponse"},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(c.method);
    const auto* m = Pool().FindMethodByName(c.method);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->input_type()->full_name(), c.request);
    EXPECT_EQ(m->output_type()->full_name(), c.response);
    EXPECT_FALSE(m->client_streaming());
    EXPECT_TRUE(m->server_streaming());
    const Message& options = m->options();
    // Presence comes first and is fatal, because reading an unset message option would give its
    // default instance and hide that the option is missing.
    ASSERT_TRUE(options.GetReflection()->HasField(options, op_type));
    const Message& op = options.GetReflection()->GetMessage(options, op_type);
    const FieldDescriptor* op_field = op.GetDescriptor()->FindFieldByName("op");
    // Compared by name, as the enum's constants are not available without the header.
    EXPECT_EQ(op.GetReflection()->GetEnum(op, op_field)->name(), "ACCESSOR");
    // The repository the call acts on is marked.
    const FieldDescriptor* repository = m->input_type()->FindFieldByName("repository");
    ASSERT_NE(repository, nullptr);
    EXPECT_EQ(repository->number(), 1);
    EXPECT_EQ(repository->message_type()->full_name(), "tavrin.Repository");
    const Message& field_options = repository->options();
    // An unset bool reads as false, so this one check covers both a missing mark and one set to
    // false.
    EXPECT_TRUE(field_options.GetReflection()->GetBool(field_options, target_repository));
  }
}

TEST(AgentServerRegistryTest, TheOlderMessagesHaveTheirFields) {
  struct Field {
    const char* message;
    const char* name;
    int number;
    FieldDescriptor::Type type;
    bool repeated;
    const char* json_name;
  };
  // Numbers and types fix the binary format, and the JSON names the text one: `not_in_refs` must
  // give notInRefs, the lower camel case protobuf derives by default.
  const Field fields[] = {
      {"tavrin.GetNewLFSPointersRequest", "revision", 2, FieldDescriptor::TYPE_BYTES, false, "revision"},
      {"tavrin.GetNewLFSPointersRequest", "limit", 3, FieldDescriptor::TYPE_INT32, false, "limit"},
      {"tavrin.GetNewLFSPointersRequest", "not_in_all", 4, FieldDescriptor::TYPE_BOOL, false, "notInAll"},
      {"tavrin.GetNewLFSPointersRequest", "not_in_refs", 5, FieldDescriptor::TYPE_BYTES, true, "notInRefs"},
      {"tavrin.GetNewLFSPointersResponse", "lfs_pointers", 1, FieldDescriptor::TYPE_MESSAGE, true, "lfsPointers"},
      {"tavrin.GetAllLFSPointersResponse", "lfs_pointers", 1, FieldDescriptor::TYPE_MESSAGE, true, "lfsPointers"},
      {"tavrin.WikiFindFileRequest", "name", 2, FieldDescriptor::TYPE_BYTES, false, "name"},
      {"tavrin.WikiFindFileRequest", "revision", 3, FieldDescriptor::TYPE_BYTES, false, "revision"},
      {"tavrin.WikiFindFileResponse", "name", 1, FieldDescriptor::TYPE_BYTES, false, "name"},
      {"tavrin.WikiFindFileResponse", "mime_type", 2, FieldDescriptor::TYPE_STRING, false, "mimeType"},
      {"tavrin.WikiFindFileResponse", "raw_data", 3, FieldDescriptor::TYPE_BYTES, false, "rawData"},
      {"tavrin.WikiFindFileResponse", "path", 4, FieldDescriptor::TYPE_BYTES, false, "path"},
  };
  for (const Field& f : fields) {
    SCOPED_TRACE(std::string(f.message) + "." + f.name);
    const Descriptor* d = Pool().FindMessageTypeByName(f.message);
    ASSERT_NE(d, nullptr);
    const FieldDescriptor* fd = d->FindFieldByName(f.name);
    ASSERT_NE(fd, nullptr);
    EXPECT_EQ(fd->number(), f.number);
    EXPECT_EQ(fd->type(), f.type);
    EXPECT_EQ(fd->is_repeated(), f.repeated);
    EXPECT_EQ(fd->json_name(), f.json_name);
    // `message_type()` applies to message fields only; both such rows are lists of pointers.
    if (fd->type() == FieldDescriptor::TYPE_MESSAGE) {
      EXPECT_EQ(fd->message_type()->full_name(), "tavrin.LFSPointer");
    }
  }
  // The table cannot notice an extra field, so counts close the gap: WikiFindFileResponse has four
  // rows above and must have exactly four fields.
  EXPECT_EQ(Pool().FindMessageTypeByName("tavrin.GetNewLFSPointersResponse")->field_count(), 1);
  EXPECT_EQ(Pool().FindMessageTypeByName("tavrin.WikiFindFileResponse")->field_count(), 4);
  const Descriptor* all = Pool().FindMessageTypeByName("tavrin.GetAllLFSPointersRequest");
  ASSERT_NE(all, nullptr);
  EXPECT_EQ(all->field_count(), 1);
  ASSERT_EQ(all->reserved_range_count(), 1);
  // The end is exclusive, so 2 to 3 reserves number 2 alone, and the protobuf compiler refuses a
  // field that takes it.
  EXPECT_EQ(all->reserved_range(0)->start, 2);
  EXPECT_EQ(all->reserved_range(0)->end, 3);
}

}  // namespace
