// Checks the schemas as the runtime's descriptors see them: counts per file, the operation annotations of
// every RPC, and the names and index paths under which types are registered.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lint.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::MethodDescriptor;
using google::protobuf::ServiceDescriptor;

// The generated pool holds the schemas linked into the binary. A lookup by name returns null for
// one that is not there, which is why the tests assert on each lookup before using its result.
const DescriptorPool& Pool() { return *DescriptorPool::generated_pool(); }

// What the protocol documents for each schema file, counted independently of the field tables.
// Messages, enums and fields include nested declarations; `fields` counts a record's own fields, and the
// members of its oneofs are counted apart.
struct FileCounts {
  std::string_view file;
  // Import paths in declaration order. The test compares whole vectors, so the same imports in
  // another order fail.
  std::vector<std::string> imports;
  int messages;
  int enums;
  // RPCs by streaming kind. Each RPC falls into exactly one of the four, so their sum is the
  // file's RPC count: repository-service.proto has 32 + 8 + 2 + 0 = 42.
  int unary, server_stream, client_stream, bidi;
  // Messages that declare at least one oneof, not the number of oneofs: a message with two oneofs
  // adds 1 here.
  int oneof_messages;
  int fields;
  int oneof_members;
  // Overlaps the two counts above: a deprecated field is also counted in `fields` or
  // `oneof_members`.
  int deprecated_fields;
};

// Must stay above kFiles, whose rows copy it. Both are initialized at run time in order of
// definition, so a later definition would be copied before it is constructed.
const std::string kTimestamp = "google/protobuf/timestamp.proto";

// The columns after the imports follow the member order of FileCounts. For lint.proto that reads 1
// message, 2 enums, four zero RPC counts, 0 messages with oneofs, 2 fields, 0 oneof members and 0
// deprecated fields. A schema change has to be matched both in its row here and in the literals of
// ProtocolTotals.
const FileCounts kFiles[] = {
    {"lint.proto", {"google/protobuf/descriptor.proto"}, 1, 2, 0, 0, 0, 0, 0, 2, 0, 0},
    {"shared.proto", {kTimestamp, "lint.proto"}, 11, 2, 0, 0, 0, 0, 0, 40, 0, 0},
    {"smarthttp.proto", {"lint.proto", "shared.proto"}, 6, 0, 0, 2, 0, 2, 0, 17, 0, 0},
    {"hook.proto", {"lint.proto", "shared.proto"}, 10, 1, 0, 1, 0, 4, 0, 34, 0, 0},
    {"commit.proto", {"lint.proto", "shared.proto", kTimestamp}, 48, 4, 7, 13, 0, 1, 0, 142, 0, 1},
    {"repository-service.proto", {"lint.proto", "shared.proto"}, 87, 2, 32, 8, 2, 0, 1, 130, 3, 2},
    {"blob.proto", {"lint.proto", "shared.proto"}, 13, 0, 0, 5, 0, 0, 0, 35, 0, 0},
    {"cleanup.proto", {"lint.proto", "shared.proto"}, 3, 0, 0, 0, 0, 1, 0, 6, 0, 0},
    {"conflicts.proto", {"lint.proto", "shared.proto", kTimestamp}, 7, 0, 0, 1, 1, 0, 2, 19, 4, 0},
    {"diff.proto", {"lint.proto", "shared.proto"}, 15, 2, 0, 6, 0, 0, 0, 59, 0, 0},
    {"internal.proto", {"lint.proto"}, 2, 0, 0, 1, 0, 0, 0, 2, 0, 0},
    {"namespace.proto", {"lint.proto"}, 8, 0, 4, 0, 0, 0, 0, 10, 0, 0},
    {"objectpool.proto", {"lint.proto", "shared.proto"}, 16, 0, 8, 0, 0, 0, 0, 14, 0, 0},
    {"operations.proto", {"lint.proto", "shared.proto", kTimestamp}, 36, 3, 11, 0, 2, 2, 5, 143, 10, 0},
    // The only file whose imports include another service's schema, and the order is the peers'.
    {"ref.proto", {"lint.proto", "shared.proto", "blob.proto", kTimestamp}, 43, 2, 7, 11, 0, 0, 0, 76, 0, 0},
    {"remote.proto", {"lint.proto", "shared.proto"}, 15, 0, 5, 0, 1, 0, 0, 30, 0, 1},
    {"server.proto", {"lint.proto"}, 6, 0, 2, 0, 0, 0, 0, 13, 0, 0},
    {"ssh.proto", {"lint.proto", "shared.proto"}, 6, 0, 0, 0, 0, 3, 0, 22, 0, 0},
    {"steerman.proto", {"lint.proto", "shared.proto"}, 13, 0, 4, 1, 0, 0, 0, 32, 0, 0},
    {"transaction.proto", {"lint.proto", "shared.proto"}, 4, 1, 2, 0, 0, 0, 0, 7, 0, 0},
    {"wiki.proto", {"lint.proto", "shared.proto"}, 17, 2, 1, 4, 2, 0, 0, 53, 0, 0},
};

// Tallies a file's declarations by walking its descriptor.
struct Tally {
  // The constructor and AddMessage only increment, so every counter has to start at zero.
  int messages = 0, enums = 0, oneof_messages = 0, fields = 0, oneof_members = 0, deprecated_fields = 0;
  int unary = 0, server_stream = 0, client_stream = 0, bidi = 0;
  int repository_fields = 0;  // fields of any kind that hold the shared `Repository`

  // Adds a message and, by recursion, everything nested in it. The entry type that protobuf
  // generates for a map field is a nested type too, so a map would raise `messages` by 1 and
  // `fields` by its key and value.
  void AddMessage(const Descriptor* m) {
    ++messages;
    enums += m->enum_type_count();
    // Synthetic oneofs of proto3 `optional` would not be real oneofs; none of our files use them.
    if (m->real_oneof_decl_count() > 0) ++oneof_messages;
    // field_count() leaves out extensions: lint.proto declares six of them, yet its row expects
    // only the 2 fields of its message.
    for (int i = 0; i < m->field_count(); ++i) {
      // The conditional picks which counter to increment, so a field goes to one of them and never
      // both. With the protocol's 886 plain fields and 17 oneof members, that makes 903 fields
      // altogether.
      ++(m->field(i)->real_containing_oneof() ? oneof_members : fields);
      if (m->field(i)->options().deprecated()) ++deprecated_fields;
      // message_type() is null for scalar and enum fields, so it is tested before the name is
      // read. Repeated fields and oneof members of this type count as well.
      if (m->field(i)->message_type() && m->field(i)->message_type()->full_name() == "tavrin.Repository") {
        ++repository_fields;
      }
    }
    for (int i = 0; i < m->nested_type_count(); ++i) AddMessage(m->nested_type(i));
  }

  // Lists each counter by hand. One added to the struct but not here would stay zero in the sum
  // that ProtocolTotals builds, even though the per-file tallies were right.
  Tally& operator+=(const Tally& o) {
    messages += o.messages;
    enums += o.enums;
    oneof_messages += o.oneof_messages;
    fields += o.fields;
    oneof_members += o.oneof_members;
    deprecated_fields += o.deprecated_fields;
    unary += o.unary;
    server_stream += o.server_stream;
    client_stream += o.client_stream;
    bidi += o.bidi;
    repository_fields += o.repository_fields;
    return *this;
  }

  // A null file gives an empty tally.
  explicit Tally(const FileDescriptor* f) {
    if (f == nullptr) return;
    // Only the enums declared at file level; AddMessage adds the nested ones. For lint.proto this
    // adds 0 and the walk adds 2, since both of its enums sit inside OperationMsg.
    enums += f->enum_type_count();
    for (int i = 0; i < f->message_type_count(); ++i) AddMessage(f->message_type(i));
    for (int s = 0; s < f->service_count(); ++s) {
      for (int i = 0; i < f->service(s)->method_count(); ++i) {
        const MethodDescriptor* m = f->service(s)->method(i);
        // The test for both flags comes first, because a bidirectional RPC would also satisfy
        // either of the single-flag tests below and be counted under the wrong kind.
        if (m->client_streaming() && m->server_streaming()) {
          ++bidi;
        } else if (m->client_streaming()) {
          ++client_stream;
        } else if (m->server_streaming()) {
          ++server_stream;
        } else {
          ++unary;
        }
      }
    }
  }
};

// Compares each file's descriptor with its row. A missing file ends the whole test, since nothing
// after it could be read, while a wrong count is reported and the remaining counts and files are
// still checked.
TEST(SchemaTest, FilesHaveTheDocumentedCounts) {
  for (const FileCounts& want : kFiles) {
    SCOPED_TRACE(want.file);
    const FileDescriptor* f = Pool().FindFileByName(std::string(want.file));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->package(), "tavrin");
    EXPECT_EQ(f->syntax(), FileDescriptor::SYNTAX_PROTO3);
    std::vector<std::string> imports;
    for (int i = 0; i < f->dependency_count(); ++i) imports.push_back(f->dependency(i)->name());
    EXPECT_EQ(imports, want.imports);

    Tally got(f);
    EXPECT_EQ(got.messages, want.messages);
    EXPECT_EQ(got.enums, want.enums);
    EXPECT_EQ(got.unary, want.unary);
    EXPECT_EQ(got.server_stream, want.server_stream);
    EXPECT_EQ(got.client_stream, want.client_stream);
    EXPECT_EQ(got.bidi, want.bidi);
    EXPECT_EQ(got.oneof_messages, want.oneof_messages);
    EXPECT_EQ(got.fields, want.fields);
    EXPECT_EQ(got.oneof_members, want.oneof_members);
    EXPECT_EQ(got.deprecated_fields, want.deprecated_fields);
    // Zero is allowed because lint.proto and shared.proto declare no service. The other 19 files
    // account for the 19 services expected in ProtocolTotals.
    EXPECT_LE(f->service_count(), 1);
  }
}

// Sums the tallies of all files and compares them with literals kept apart from the table, so a
// row altered along with its schema still has to agree with the protocol as a whole. It is also
// the only check of `repository_fields`, which has no column in FileCounts.
TEST(SchemaTest, ProtocolTotals) {
  // A dropped or added row stops the test here, before it can show up as a list of wrong sums.
  ASSERT_EQ(std::size(kFiles), 21u);
  int services = 0;
  Tally all(nullptr);
  for (const FileCounts& want : kFiles) {
    const FileDescriptor* f = Pool().FindFileByName(std::string(want.file));
    ASSERT_NE(f, nullptr) << want.file;
    services += f->service_count();
    all += Tally(f);
  }
  EXPECT_EQ(services, 19);
  // Follows from the four counts below: 83 + 53 + 8 + 13 = 157.
  EXPECT_EQ(all.unary + all.server_stream + all.client_stream + all.bidi, 157);
  EXPECT_EQ(all.unary, 83);
  EXPECT_EQ(all.server_stream, 53);
  EXPECT_EQ(all.client_stream, 8);
  EXPECT_EQ(all.bidi, 13);
  EXPECT_EQ(all.messages, 367);
  EXPECT_EQ(all.oneof_messages, 8);
  EXPECT_EQ(all.enums, 21);
  EXPECT_EQ(all.fields, 886);
  EXPECT_EQ(all.oneof_members, 17);
  EXPECT_EQ(all.deprecated_fields, 4);
  EXPECT_EQ(all.repository_fields, 159);
}

// The protocol declares no JSON name of its own anywhere, and no field option but the annotations and
// `deprecated`.
TEST(SchemaTest, FieldsUseDefaultJsonNamesAndNoOtherOptions) {
  for (const FileCounts& want : kFiles) {
    const FileDescriptor* f = Pool().FindFileByName(std::string(want.file));
    ASSERT_NE(f, nullptr);
    google::protobuf::FileDescriptorProto proto;
    // The check needs the proto form: FieldDescriptor::json_name() returns a derived name when
    // none is declared, whereas the copied proto has json_name set only for an explicit one.
    f->CopyTo(&proto);
    // A stack of messages still to visit, which reaches nested types at any depth without
    // recursion. The pointers refer into `proto`, so it must stay alive and unmodified until the
    // stack is empty.
    std::vector<const google::protobuf::DescriptorProto*> todo;
    for (const auto& m : proto.message_type()) todo.push_back(&m);
    while (!todo.empty()) {
      const google::protobuf::DescriptorProto* m = todo.back();
      todo.pop_back();
      for (const auto& n : m->nested_type()) todo.push_back(&n);
      for (const auto& field : m->field()) {
        SCOPED_TRACE(std::string(want.file) + " " + m->name() + "." + field.name());
        EXPECT_FALSE(field.has_json_name());
        // Works on a copy from which the permitted options are removed. Whatever remains, unknown
        // fields included, adds to the serialized size, so a size of zero shows that no other
        // option is set. A new field annotation needs its own ClearExtension line here.
        google::protobuf::FieldOptions rest = field.options();
        rest.clear_deprecated();
        rest.ClearExtension(tavrin::storage);
        rest.ClearExtension(tavrin::repository);
        rest.ClearExtension(tavrin::target_repository);
        rest.ClearExtension(tavrin::additional_repository);
        EXPECT_EQ(rest.ByteSizeLong(), 0u) << rest.ShortDebugString();
      }
    }
  }
}

// How many RPCs of each service mutate, and how many act on a whole storage rather than on one
// repository.
// An intercepted service's RPCs carry no operation at all.
struct ServiceOps {
  std::string_view service;
  bool intercepted;
  int mutators;
  int accessors;
  // Counted on top of the two fields above, not beside them. In RemoteService 3 mutators and 3
  // accessors make all six RPCs, and one of those six is storage-scoped.
  int storage_scoped;
};

// Full names including the package, as FindServiceByName requires. Intercepted services keep zeros
// in every count because the test skips their RPCs before counting.
const ServiceOps kServices[] = {
    {"tavrin.SmartHTTPService", false, 1, 3, 0},
    {"tavrin.HookService", false, 0, 5, 0},
    {"tavrin.CommitService", false, 0, 21, 0},
    {"tavrin.RepositoryService", false, 25, 17, 0},
    {"tavrin.BlobService", false, 0, 5, 0},
    {"tavrin.CleanupService", false, 1, 0, 0},
    {"tavrin.ConflictsService", false, 1, 1, 0},
    {"tavrin.DiffService", false, 0, 6, 0},
    {"tavrin.InternalTavrin", false, 0, 1, 1},
    {"tavrin.NamespaceService", false, 3, 1, 4},
    {"tavrin.ObjectPoolService", false, 7, 1, 0},
    {"tavrin.OperationService", false, 15, 0, 0},
    {"tavrin.SteermanInfoService", true, 0, 0, 0},
    {"tavrin.RefService", false, 2, 16, 0},
    {"tavrin.RemoteService", false, 3, 3, 1},
    {"tavrin.ServerService", true, 0, 0, 0},
    {"tavrin.SSHService", false, 1, 2, 0},
    {"tavrin.RefTransaction", false, 2, 0, 0},
    {"tavrin.WikiService", false, 3, 4, 0},
};

// Fields of `request` that carry the bool field annotation `ext`. Where the request marks none, those of
// the messages of its own file that it holds: a streamed request whose first message is a header marks
// the header's field.
template <typename Ext>
std::vector<const FieldDescriptor*> MarkedFields(const Descriptor* request, const Ext& ext) {
  std::vector<const FieldDescriptor*> out;
  // GetExtension returns false for a field without the annotation, so an absent one and one set to
  // false are treated alike.
  for (int i = 0; i < request->field_count(); ++i) {
    if (request->field(i)->options().GetExtension(ext)) out.push_back(request->field(i));
  }
  // Runs only if the request itself marked nothing, and stops after the first held message that
  // yields a match. All marked fields of that message are returned, so callers can still notice a
  // duplicate within it. The search goes one level down and no further.
  for (int i = 0; out.empty() && i < request->field_count(); ++i) {
    const Descriptor* held = request->field(i)->message_type();
    // Skips scalars, which have no message type, and types from other files. A shared type's own
    // annotations are thus not taken for the request's.
    if (held == nullptr || held->file() != request->file()) continue;
    for (int n = 0; n < held->field_count(); ++n) {
      if (held->field(n)->options().GetExtension(ext)) out.push_back(held->field(n));
    }
  }
  return out;
}

// Every RPC names what it does and where: a repository-scoped RPC's request marks the one field that
// names the repository, a storage-scoped one the field that names the storage.
TEST(SchemaTest, EveryRpcCarriesAConsistentOperation) {
  ASSERT_EQ(std::size(kServices), 19u);
  // Keyed by operation, then scope, both as enum numbers. It gathers the RPCs of all services for
  // the comparison at the end.
  std::map<std::pair<int, int>, int> by_operation_and_scope;
  for (const ServiceOps& want : kServices) {
    SCOPED_TRACE(want.service);
    const ServiceDescriptor* s = Pool().FindServiceByName(std::string(want.service));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->options().GetExtension(tavrin::intercepted), want.intercepted);
    // Starts with the expected name and flag but zero counts, which the loop over the methods
    // fills in.
    ServiceOps got{want.service, want.intercepted, 0, 0, 0};
    for (int i = 0; i < s->method_count(); ++i) {
      const MethodDescriptor* m = s->method(i);
      SCOPED_TRACE(m->name());
      if (want.intercepted) {
        EXPECT_FALSE(m->options().HasExtension(tavrin::op_type));
        continue;
      }
      // Presence has to be asserted separately, because GetExtension on a method without the
      // annotation returns a default message, and that one reads as repository scope.
      ASSERT_TRUE(m->options().HasExtension(tavrin::op_type));
      const tavrin::OperationMsg& op = m->options().GetExtension(tavrin::op_type);
      // Counted before the operation is checked, so an unexpected value also appears as an extra
      // key in the final comparison.
      ++by_operation_and_scope[{op.op(), op.scope_level()}];
      switch (op.op()) {
        case tavrin::OperationMsg::MUTATOR: ++got.mutators; break;
        case tavrin::OperationMsg::ACCESSOR: ++got.accessors; break;
        default: ADD_FAILURE() << "operation " << op.op();
      }
      const Descriptor* request = m->input_type();
      if (op.scope_level() == tavrin::OperationMsg::STORAGE) {
        ++got.storage_scoped;
        auto storage = MarkedFields(request, tavrin::storage);
        // Exactly one field may be marked: none would leave the storage unnamed, and two would
        // leave it ambiguous. The assertion also guards the index on the next line.
        ASSERT_EQ(storage.size(), 1u);
        EXPECT_EQ(storage[0]->type(), FieldDescriptor::TYPE_STRING);
        EXPECT_TRUE(MarkedFields(request, tavrin::target_repository).empty());
      } else {
        // This branch takes every scope other than STORAGE, so the value is checked here instead
        // of being assumed.
        EXPECT_EQ(op.scope_level(), tavrin::OperationMsg::REPOSITORY);
        auto target = MarkedFields(request, tavrin::target_repository);
        ASSERT_EQ(target.size(), 1u);
        // Has to be an assertion, since message_type() is null for a scalar field and is
        // dereferenced on the next line.
        ASSERT_EQ(target[0]->type(), FieldDescriptor::TYPE_MESSAGE);
        const std::string& type = target[0]->message_type()->full_name();
        // An RPC may name its repository directly or through an object pool, which holds a
        // repository of its own.
        EXPECT_TRUE(type == "tavrin.Repository" || type == "tavrin.ObjectPool") << type;
        EXPECT_TRUE(MarkedFields(request, tavrin::storage).empty());
      }
    }
    EXPECT_EQ(got.mutators, want.mutators);
    EXPECT_EQ(got.accessors, want.accessors);
    EXPECT_EQ(got.storage_scoped, want.storage_scoped);
  }
  using Op = tavrin::OperationMsg;
  // The four counts add up to 150. The protocol has 157 RPCs, and the missing 7 belong to the two
  // intercepted services, which have 2 and 5 RPCs. The map also compares its keys, so any other
  // pair of operation and scope fails.
  EXPECT_EQ(by_operation_and_scope, (std::map<std::pair<int, int>, int>{
                                        {{Op::MUTATOR, Op::REPOSITORY}, 61},
                                        {{Op::MUTATOR, Op::STORAGE}, 3},
                                        {{Op::ACCESSOR, Op::REPOSITORY}, 83},
                                        {{Op::ACCESSOR, Op::STORAGE}, 3},
                                    }));
}

// In the files whose every RPC acts on one repository, the only field annotations are the request's own
// repository (field 1 of every request, including the one no RPC uses) and the repository inside an object
// pool.
TEST(SchemaTest, FieldAnnotationsMarkOnlyTheRepositoryOfEachRequest) {
  // An entry appears only when a marked field is found, so lint.proto and shared.proto must be
  // absent from the expected map rather than listed with 0.
  std::map<std::string, int> targets_by_file;
  std::set<std::string> pool_repositories;
  for (const char* name : {"lint.proto", "shared.proto", "smarthttp.proto", "hook.proto", "commit.proto",
                           "repository-service.proto"}) {
    const FileDescriptor* f = Pool().FindFileByName(name);
    ASSERT_NE(f, nullptr);
    for (int i = 0; i < f->message_type_count(); ++i) {
      const Descriptor* m = f->message_type(i);
      // Requests are recognized by the suffix of their name alone, and only among top-level
      // messages. A request named otherwise would fail below as soon as it marked a target
      // repository.
      const bool is_request = m->name().ends_with("Request");
      if (is_request) {
        // Looked up by field number, so the position of the field in the message does not matter.
        const FieldDescriptor* first = m->FindFieldByNumber(1);
        ASSERT_NE(first, nullptr) << m->full_name();
        EXPECT_EQ(first->name(), "repository");
        EXPECT_TRUE(first->options().GetExtension(tavrin::target_repository)) << m->full_name();
      }
      // Visits the message and all types nested in it, so that an annotation inside a nested
      // message is found too.
      std::vector<const Descriptor*> todo{m};
      while (!todo.empty()) {
        const Descriptor* d = todo.back();
        todo.pop_back();
        for (int n = 0; n < d->nested_type_count(); ++n) todo.push_back(d->nested_type(n));
        for (int n = 0; n < d->field_count(); ++n) {
          const auto& o = d->field(n)->options();
          EXPECT_FALSE(o.GetExtension(tavrin::storage)) << d->field(n)->full_name();
          EXPECT_FALSE(o.GetExtension(tavrin::additional_repository)) << d->field(n)->full_name();
          if (o.GetExtension(tavrin::target_repository)) {
            // `d == m` rejects a mark in a nested message, even one on its field 1.
            EXPECT_TRUE(is_request && d == m && d->field(n)->number() == 1) << d->field(n)->full_name();
            ++targets_by_file[name];
          }
          if (o.GetExtension(tavrin::repository)) pool_repositories.insert(d->field(n)->full_name());
        }
      }
    }
  }
  // These count request messages, not RPCs. smarthttp.proto has 4 RPCs but 3 marked requests,
  // because RPCs can share one; commit.proto has 21 RPCs and 22, because of the unused request.
  EXPECT_EQ(targets_by_file, (std::map<std::string, int>{
                                 {"smarthttp.proto", 3},
                                 {"hook.proto", 5},
                                 {"commit.proto", 22},
                                 {"repository-service.proto", 42},
                             }));
  EXPECT_EQ(pool_repositories, std::set<std::string>{"tavrin.ObjectPool.repository"});
}

TEST(SchemaTest, OperationAnnotationsAreDeclaredAsDocumented) {
  const Descriptor* op = tavrin::OperationMsg::descriptor();
  EXPECT_EQ(op->full_name(), "tavrin.OperationMsg");
  const auto* scope = op->FindEnumTypeByName("Scope");
  ASSERT_NE(scope, nullptr);
  // Number 1 and the name SERVER must stay reserved, so that neither can be given to a new scope.
  EXPECT_EQ(scope->FindValueByNumber(1), nullptr);
  EXPECT_TRUE(scope->IsReservedNumber(1));
  EXPECT_TRUE(scope->IsReservedName("SERVER"));
  // An annotation that names only the operation means repository scope.
  tavrin::OperationMsg accessor;
  accessor.set_op(tavrin::OperationMsg::ACCESSOR);
  EXPECT_EQ(accessor.scope_level(), tavrin::OperationMsg::REPOSITORY);

  struct Ext {
    std::string name;
    int number;
    std::string extends;
    FieldDescriptor::Type type;
  };
  // In the declaration order of lint.proto, because the loop below pairs entry i with the file's
  // extension i.
  const Ext kExtensions[] = {
      {"tavrin.intercepted", 82302, "google.protobuf.ServiceOptions", FieldDescriptor::TYPE_BOOL},
      {"tavrin.op_type", 82303, "google.protobuf.MethodOptions", FieldDescriptor::TYPE_MESSAGE},
      {"tavrin.storage", 91233, "google.protobuf.FieldOptions", FieldDescriptor::TYPE_BOOL},
      {"tavrin.repository", 91234, "google.protobuf.FieldOptions", FieldDescriptor::TYPE_BOOL},
      {"tavrin.target_repository", 91235, "google.protobuf.FieldOptions", FieldDescriptor::TYPE_BOOL},
      {"tavrin.additional_repository", 91236, "google.protobuf.FieldOptions", FieldDescriptor::TYPE_BOOL},
  };
  const FileDescriptor* lint = Pool().FindFileByName("lint.proto");
  ASSERT_NE(lint, nullptr);
  // Keeps the loop inside kExtensions, which has six entries: a seventh extension in the file
  // would otherwise be read past the end of the array.
  ASSERT_EQ(lint->extension_count(), 6);
  for (int i = 0; i < lint->extension_count(); ++i) {
    const Ext& want = kExtensions[i];
    SCOPED_TRACE(want.name);
    const FieldDescriptor* ext = Pool().FindExtensionByName(want.name);
    // One comparison checks both name and position: the lookup by name must give the very
    // descriptor that the file holds at index i.
    ASSERT_EQ(ext, lint->extension(i));
    // The number is what identifies an option in serialized descriptors, so changing it would make
    // existing annotations unrecognizable.
    EXPECT_EQ(ext->number(), want.number);
    EXPECT_EQ(ext->containing_type()->full_name(), want.extends);
    EXPECT_EQ(ext->type(), want.type);
    EXPECT_FALSE(ext->is_repeated());
  }
}

// Index path of a declaration: its position in the file, then in each enclosing message.
std::vector<int> PathOf(const Descriptor* m) {
  std::vector<int> path = m->containing_type() ? PathOf(m->containing_type()) : std::vector<int>{};
  path.push_back(m->index());
  return path;
}

// Uses the overload above for the enclosing messages and appends the enum's own index.
// RawChange.Operation is enum 0 of message 0 of message 65, hence {65, 0, 0}.
std::vector<int> PathOf(const google::protobuf::EnumDescriptor* e) {
  std::vector<int> path = e->containing_type() ? PathOf(e->containing_type()) : std::vector<int>{};
  path.push_back(e->index());
  return path;
}

TEST(SchemaTest, TypesAreRegisteredUnderTheirNamesAndPaths) {
  struct Case {
    std::string name;
    std::string file;
    std::vector<int> path;
  };
  // Paths shift when a message is inserted ahead of another, so the last top-level message of a
  // file covers those before it. OptimizeRepositoryResponse at 84 means at least 85 top-level
  // messages; with the two nested ones listed here that makes the 87 expected in kFiles.
  const Case kMessages[] = {
      {"tavrin.Repository", "shared.proto", {0}},
      {"tavrin.GlobalOptions", "shared.proto", {10}},
      {"tavrin.OperationMsg", "lint.proto", {0}},
      {"tavrin.InfoRefsRequest", "smarthttp.proto", {0}},
      {"tavrin.PostReceivePackResponse", "smarthttp.proto", {5}},
      {"tavrin.ReferenceTransactionHookRequest", "hook.proto", {6}},
      {"tavrin.PackObjectsHookResponse", "hook.proto", {9}},
      {"tavrin.CommitStatsRequest", "commit.proto", {0}},
      {"tavrin.TreeEntry", "commit.proto", {12}},
      {"tavrin.ListCommitsByRefNameResponse.CommitForRef", "commit.proto", {22, 0}},
      {"tavrin.CommitLanguagesResponse.Language", "commit.proto", {28, 0}},
      {"tavrin.ListLastCommitsForTreeResponse.CommitForTree", "commit.proto", {34, 0}},
      {"tavrin.GetCommitMessagesResponse", "commit.proto", {44}},
      {"tavrin.RepositoryExistsRequest", "repository-service.proto", {0}},
      {"tavrin.CreateBundleRequest", "repository-service.proto", {42}},
      {"tavrin.SetConfigRequest.Entry", "repository-service.proto", {44, 0}},
      {"tavrin.GetRawChangesResponse.RawChange", "repository-service.proto", {65, 0}},
      {"tavrin.Remote", "repository-service.proto", {70}},
      {"tavrin.OptimizeRepositoryResponse", "repository-service.proto", {84}},
  };
  for (const Case& c : kMessages) {
    SCOPED_TRACE(c.name);
    const Descriptor* m = Pool().FindMessageTypeByName(c.name);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->file()->name(), c.file);
    EXPECT_EQ(PathOf(m), c.path);
  }
  // Enums are indexed apart from messages, so ObjectType and the message Repository can both have
  // the path {0} in shared.proto.
  const Case kEnums[] = {
      {"tavrin.ObjectType", "shared.proto", {0}},
      {"tavrin.SignatureType", "shared.proto", {1}},
      {"tavrin.OperationMsg.Operation", "lint.proto", {0, 0}},
      {"tavrin.OperationMsg.Scope", "lint.proto", {0, 1}},
      {"tavrin.ReferenceTransactionHookRequest.State", "hook.proto", {6, 0}},
      {"tavrin.TreeEntryResponse.ObjectType", "commit.proto", {5, 0}},
      {"tavrin.TreeEntry.EntryType", "commit.proto", {12, 0}},
      {"tavrin.FindAllCommitsRequest.Order", "commit.proto", {23, 0}},
      {"tavrin.FindCommitsRequest.Order", "commit.proto", {25, 0}},
      {"tavrin.GetArchiveRequest.Format", "repository-service.proto", {22, 0}},
      {"tavrin.GetRawChangesResponse.RawChange.Operation", "repository-service.proto", {65, 0, 0}},
  };
  for (const Case& c : kEnums) {
    SCOPED_TRACE(c.name);
    const auto* e = Pool().FindEnumTypeByName(c.name);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->file()->name(), c.file);
    EXPECT_EQ(PathOf(e), c.path);
  }
  // A nested message's name joins its parents with dots only.
  EXPECT_EQ(Pool().FindMessageTypeByName("tavrin.GetRawChangesResponse_RawChange"), nullptr);

  struct Rpc {
    std::string service, method, file;
  };
  const Rpc kRpcs[] = {
      {"tavrin.SmartHTTPService", "InfoRefsUploadPack", "smarthttp.proto"},
      {"tavrin.HookService", "PackObjectsHook", "hook.proto"},
      {"tavrin.CommitService", "TreeEntry", "commit.proto"},
      {"tavrin.RepositoryService", "RepositoryExists", "repository-service.proto"},
      {"tavrin.RepositoryService", "OptimizeRepository", "repository-service.proto"},
  };
  for (const Rpc& r : kRpcs) {
    const ServiceDescriptor* s = Pool().FindServiceByName(r.service);
    ASSERT_NE(s, nullptr) << r.service;
    EXPECT_EQ(s->file()->name(), r.file);
    // Here the method's simple name is enough, since the search is within one service; the pool
    // lookup below needs the full name.
    EXPECT_NE(s->FindMethodByName(r.method), nullptr) << r.method;
  }
  // The message `TreeEntry` and the RPC of that name share nothing but the name.
  const MethodDescriptor* tree_entry = Pool().FindMethodByName("tavrin.CommitService.TreeEntry");
  ASSERT_NE(tree_entry, nullptr);
  EXPECT_EQ(tree_entry->input_type()->full_name(), "tavrin.TreeEntryRequest");
  EXPECT_EQ(tree_entry->output_type()->full_name(), "tavrin.TreeEntryResponse");
}

// The order of the service's RPCs fixes the generated interfaces and the stream entries.
TEST(SchemaTest, StreamingRpcsOfTheRepositoryServiceInOrder) {
  const ServiceDescriptor* s = Pool().FindServiceByName("tavrin.RepositoryService");
  ASSERT_NE(s, nullptr);
  // Asserted first because the fixed indexes 0 and 41 below depend on it.
  ASSERT_EQ(s->method_count(), 42);
  EXPECT_EQ(s->method(0)->name(), "RepositoryExists");
  EXPECT_EQ(s->method(41)->name(), "OptimizeRepository");
  std::vector<std::string> streams;
  std::vector<std::string> client_streams;
  for (int i = 0; i < s->method_count(); ++i) {
    const MethodDescriptor* m = s->method(i);
    // Takes streaming in either direction, so the client-streaming RPCs appear in both lists. The
    // ten names are the 8 server-streaming and 2 client-streaming RPCs of this service's row in
    // kFiles.
    if (m->server_streaming() || m->client_streaming()) streams.push_back(m->name());
    if (m->client_streaming()) client_streams.push_back(m->name());
  }
  EXPECT_EQ(streams, (std::vector<std::string>{"GetArchive", "CreateBundle", "CreateRepositoryFromBundle",
                                               "GetInfoAttributes", "GetSnapshot", "GetRawChanges",
                                               "SearchFilesByContent", "SearchFilesByName",
                                               "RestoreCustomHooks", "BackupCustomHooks"}));
  EXPECT_EQ(client_streams, (std::vector<std::string>{"CreateRepositoryFromBundle", "RestoreCustomHooks"}));
  // A maintenance check that reports what it finds is still a mutator.
  const MethodDescriptor* fsck = s->FindMethodByName("Fsck");
  ASSERT_NE(fsck, nullptr);
  EXPECT_EQ(fsck->options().GetExtension(tavrin::op_type).op(), tavrin::OperationMsg::MUTATOR);
}

}  // namespace
