#pragma once

#include <google/protobuf/any.pb.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "pillar/log/logger.h"
#include "pillar/redis/client.h"

namespace agent_server::tool::redistool {

// The Redis key of a hash, from the key its user chose.
using KeyToRedisKey = std::function<std::string(int64_t key)>;

// `prefix` followed by the 8 bytes of `key` in little-endian order (raw bytes, not text).
std::string PrefixedInt64Key(std::string_view prefix, int64_t key);

// Called for each live record a scan finds: with the record (null when the field holds none) and no error,
// or with no record and the error that decoding the field gave. Returns whether the scan is done, or an
// error that ends it.
using ScanCallback = std::function<base::Result<bool>(const google::protobuf::Any* value, const base::Error* err)>;

// A number of expired fields deleted, and the error that ended the work, if any. Both count: a scan that
// stopped on an error may still have deleted what it found expired until then.
struct [[nodiscard]] DeletedCount {
  int64_t deleted = 0;
  std::optional<base::Error> error;
};

// Redis hashes of short-lived records that each server instance writes for itself and keeps alive. Every
// field carries its own expiry inside its value, so the records of an instance that died disappear although
// others keep writing to the same hash; the hash as a whole also expires when nobody refreshes it.
class ExpiringHashInterface {
 public:
  virtual ~ExpiringHashInterface() = default;
  // Scans every key this instance has set, deleting expired fields; the total deleted.
  virtual DeletedCount GC(const base::Context& ctx) = 0;
  // Writes every record this instance holds again, with a new expiry; stops at the first error.
  virtual base::Result<void> Refresh(const base::Context& ctx) = 0;
  // Visits the live records of `key`, deleting the expired fields it meets.
  virtual DeletedCount Scan(const base::Context& ctx, int64_t key, const ScanCallback& cb) = 0;
  // Records `value` under `hash_key` of `key` and writes it. The record is kept even when the write fails,
  // so the next `Refresh` writes it.
  virtual base::Result<void> Set(const base::Context& ctx, int64_t key, int64_t hash_key,
                                 const google::protobuf::Any& value) = 0;
  // Forgets `hash_key` of `key` and deletes its field.
  virtual base::Result<void> Unset(const base::Context& ctx, int64_t key, int64_t hash_key) = 0;
};

// An expiring hash over `client` whose records and hashes live for `ttl` after each write.
//
// `Set`, `Unset`, `Refresh` and `GC` read and change this instance's own records and are called by one owner
// task; `Scan` touches only Redis and may be called from any thread. Every call blocks on Redis until done
// or `ctx` ends. `client` must outlive the hash.
std::unique_ptr<ExpiringHashInterface> NewExpiringHash(pillar::log::Logger log, pillar::redis::Client& client,
                                                       KeyToRedisKey key_to_redis_key, std::chrono::nanoseconds ttl);

}  // namespace agent_server::tool::redistool
