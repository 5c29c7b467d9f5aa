/*
 * Keeps short-lived records in Redis hashes and holds a copy of what this instance wrote, so it
 * can write them again before they expire. `Set` stores the encoded record in `data_` and sends it
 * through `RefreshKey`, which `Refresh` also uses for whole keys. `Scan` reads a hash page by page
 * through `ScanFields` and afterwards deletes the expired fields found, whichever instance wrote
 * them. `GC` runs `Scan` over the keys in `data_`, so hashes this instance holds no record for are
 * left alone. Times are wall-clock times stored in the values, so instances compare expiries
 * written by each other's clocks.
 */
#include "agent-server/internal/tool/redistool/expiring_hash.h"

#include <google/protobuf/util/time_util.h>

#include <map>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "internal/tool/redistool/redistool.pb.h"

namespace agent_server::tool::redistool {
namespace {

using ::varnel::agent::redistool::ExpiringValue;
// Each record as the encoded `ExpiringValue` that holds only its value. A message's encoding is the
// concatenation of its fields' in field order, and `expires_at` comes first: a write puts the encoded expiry
// in front. An instance keeps one record per idle tunnel or connection, so it keeps the few bytes Redis
// gets rather than the message.
using Records = std::map<int64_t, std::string>;

// Iterates as `unsigned char` so that a byte such as 0xff prints as "ff" and is not sign-extended
// first. The field "4" gives "34".
std::string Hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

google::protobuf::Timestamp ToTimestamp(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return google::protobuf::util::TimeUtil::NanosecondsToTimestamp(ns);
}

// The inverse of `ToTimestamp`. The sum is cast to the clock's own tick, which drops the rest
// where that tick is coarser than a nanosecond.
std::chrono::system_clock::time_point FromTimestamp(const google::protobuf::Timestamp& ts) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(ts.seconds()) + std::chrono::nanoseconds(ts.nanos())));
}

class ExpiringHash final : public ExpiringHashInterface {
 public:
  // `client` is kept by reference, while the key function is moved in and called anew for each
  // operation.
  ExpiringHash(pillar::log::Logger log, pillar::redis::Client& client, KeyToRedisKey key_to_redis_key,
               std::chrono::nanoseconds ttl)
      : log_(std::move(log)), client_(client), key_to_redis_key_(std::move(key_to_redis_key)), ttl_(ttl) {}

  base::Result<void> Set(const base::Context& ctx, int64_t key, int64_t hash_key,
                         const google::protobuf::Any& value) override {
    // `expires_at` is left unset here, so the bytes hold the value alone and `RefreshKey` can put
    // a fresh expiry before them on every write.
    ExpiringValue ev;
    *ev.mutable_value() = value;
    std::string bytes;
    if (!ev.SerializeToString(&bytes)) {
      // `data_` has not been touched yet, so an earlier record under the same keys stays as it
      // was.
      LogMarshalFailure();
      return base::Ok();
    }
    // Stored before Redis is called, which is what lets a later `Refresh` repeat a write that
    // failed. An existing record under `hash_key` is replaced.
    std::string& kept = data_[key][hash_key];
    kept = std::move(bytes);
    // Sends just this record, but the PEXPIRE that goes with it extends the life of the whole
    // hash. Other fields keep the expiry inside their own values.
    return RefreshKey(ctx, key, {{hash_key, kept}});
  }

  base::Result<void> Unset(const base::Context& ctx, int64_t key, int64_t hash_key) override {
    if (auto it = data_.find(key); it != data_.end()) {
      it->second.erase(hash_key);
      // An empty map would keep the key in the loops of `Refresh` and `GC`, so it goes with its
      // last record.
      if (it->second.empty()) data_.erase(it);
    }
    // Sent even when no local record was found. As the record is forgotten first, a failed HDEL is
    // not undone by a later `Refresh`, and the field left behind runs into its expiry.
    auto r = client_.Do(ctx, {"HDEL", key_to_redis_key_(key), std::to_string(hash_key)});
    if (!r) return base::Fail(r.error());
    return base::Ok();
  }

  base::Result<void> Refresh(const base::Context& ctx) override {
    for (const auto& [key, records] : data_) {
      if (auto r = RefreshKey(ctx, key, records); !r) return r;
    }
    return base::Ok();
  }

  DeletedCount Scan(const base::Context& ctx, int64_t key, const ScanCallback& cb) override {
    const std::string redis_key = key_to_redis_key_(key);
    std::vector<std::string> expired;
    std::optional<base::Error> error = ScanFields(ctx, redis_key, cb, expired);
    // HDEL needs at least one field name, so nothing is sent when none expired.
    if (expired.empty()) return {.deleted = 0, .error = std::move(error)};
    pillar::redis::Command hdel = {"HDEL", redis_key};
    hdel.insert(hdel.end(), expired.begin(), expired.end());
    auto r = client_.Do(ctx, hdel);
    // The scan's error came first and wins over the HDEL error. The count is 0 because the
    // deletion was not confirmed.
    if (!r) return {.deleted = 0, .error = error ? std::move(error) : std::optional<base::Error>(r.error())};
    return {.deleted = static_cast<int64_t>(expired.size()), .error = std::move(error)};
  }

  DeletedCount GC(const base::Context& ctx) override {
    // Never reports being done, so each scan walks its whole hash, and values that cannot be
    // decoded do not stop it.
    const ScanCallback ignore = [](const google::protobuf::Any*, const base::Error*) -> base::Result<bool> {
      return false;
    };
    int64_t total = 0;
    for (const auto& entry : data_) {
      DeletedCount c = Scan(ctx, entry.first, ignore);
      // Added before the error check, so fields deleted by a scan that then failed are still
      // counted.
      total += c.deleted;
      if (c.error) return {.deleted = total, .error = std::move(c.error)};
    }
    return {.deleted = total};
  }

 private:
  // Walks the whole hash, handing live records to `cb` and collecting the names of expired fields.
  std::optional<base::Error> ScanFields(const base::Context& ctx, const std::string& redis_key, const ScanCallback& cb,
                                        std::vector<std::string>& expired) {
    // Taken once, so every page is judged against the same moment however long the scan takes.
    const auto now = std::chrono::system_clock::now();
    uint64_t cursor = 0;
    // HSCAN starts at cursor 0 and returns 0 again with its last page, so the test has to follow
    // the first call. A page may be empty while its cursor is not 0.
    do {
      auto page = client_.HScan(ctx, redis_key, cursor);
      if (!page) return page.error();
      // Fields and values alternate in the reply. With an odd count, reading `i + 1` would run
      // past the end.
      if (page->elements.size() % 2 != 0) return base::Error("invalid Redis reply");
      for (size_t i = 0; i < page->elements.size(); i += 2) {
        const std::string& field = page->elements[i];
        ExpiringValue ev;
        base::Result<bool> done = false;
        if (!ev.ParseFromString(page->elements[i + 1])) {
          base::Error err = base::Wrap(base::Error("proto: cannot parse invalid wire-format data"),
                                       fmt::format("failed to unmarshal hash value from key 0x{}", Hex(field)));
          done = cb(nullptr, &err);
        } else if (ev.has_expires_at() && FromTimestamp(ev.expires_at()) < now) {
          // Only collected here and deleted by `Scan` after the walk, so it also happens when a
          // later page or the callback ends the scan. A record expiring exactly at `now` still
          // counts as live, as does one without `expires_at`.
          expired.push_back(field);
          continue;
        } else {
          done = cb(ev.has_value() ? &ev.value() : nullptr, nullptr);
        }
        if (!done) return done.error();
        // Stopping early is no error. Fields after this one are not examined, so expired ones
        // among them stay until another scan.
        if (*done) return std::nullopt;
      }
      cursor = page->cursor;
    } while (cursor != 0);
    return std::nullopt;
  }

  void LogMarshalFailure() {
    log_.Error("Failed to marshal ExpiringValue", {pillar::log::Field::Err(base::Error("proto: marshal failed"))});
  }

  // Writes `records` under one common expiry and renews the hash's own time to live. Shared by
  // `Set`, with one record, and `Refresh`, with all records of a key.
  base::Result<void> RefreshKey(const base::Context& ctx, int64_t key, const Records& records) {
    // HSET without any field is an error in Redis.
    if (records.empty()) return base::Ok();
    const std::string redis_key = key_to_redis_key_(key);
    ExpiringValue expiry;
    *expiry.mutable_expires_at() = ToTimestamp(
        std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(ttl_));
    // Encoded once and reused for each record, as the expiry is the same for all of them.
    std::string expiry_bytes;
    if (!expiry.SerializeToString(&expiry_bytes)) {
      LogMarshalFailure();
      return base::Ok();
    }
    pillar::redis::Command hset = {"HSET", redis_key};
    for (const auto& [hash_key, value] : records) {
      hset.push_back(std::to_string(hash_key));
      std::string bytes;
      bytes.reserve(expiry_bytes.size() + value.size());
      bytes += expiry_bytes;
      bytes += value;
      hset.push_back(std::move(bytes));
    }
    // PEXPIRE takes whole milliseconds, so 60 s becomes 60000 and any fraction of a millisecond is
    // cut off.
    const auto ttl_ms = std::chrono::duration_cast<std::chrono::milliseconds>(ttl_).count();
    // Both commands go in one transaction, so the hash is not left with new fields but without a
    // renewed time to live.
    auto r = client_.Transaction(ctx, {std::move(hset), {"PEXPIRE", redis_key, std::to_string(ttl_ms)}});
    if (!r) return base::Fail(r.error());
    return base::Ok();
  }

  pillar::log::Logger log_;
  pillar::redis::Client& client_;
  KeyToRedisKey key_to_redis_key_;
  // Used both for the expiry inside each value and for the PEXPIRE of the whole hash.
  std::chrono::nanoseconds ttl_;
  // Every record this instance has set and not unset, by key and hash key.
  std::map<int64_t, Records> data_;
};

}  // namespace

// The key is shifted as unsigned, so negative keys give their two's complement bytes: -1 becomes
// eight 0xff bytes. With the lowest byte first, 1 becomes 01 followed by seven zero bytes.
std::string PrefixedInt64Key(std::string_view prefix, int64_t key) {
  std::string out(prefix);
  auto u = static_cast<uint64_t>(key);
  for (int i = 0; i < 8; ++i) out += static_cast<char>((u >> (8 * i)) & 0xff);
  return out;
}

std::unique_ptr<ExpiringHashInterface> NewExpiringHash(pillar::log::Logger log, pillar::redis::Client& client,
                                                       KeyToRedisKey key_to_redis_key, std::chrono::nanoseconds ttl) {
  return std::make_unique<ExpiringHash>(std::move(log), client, std::move(key_to_redis_key), ttl);
}

}  // namespace agent_server::tool::redistool
