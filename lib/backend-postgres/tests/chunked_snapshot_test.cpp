// Large snapshots stored as chunks: what a store writes, what a load reads back and checks, and
// what removing an instance leaves.
#include "fixture.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

namespace trelvon::backend_postgres::testing {
namespace {

// `n` bytes that do not repeat (xorshift from `seed`).
Bytes noise(std::size_t n, std::uint64_t seed) {
  Bytes out(n);
  std::uint64_t x = seed * 0x9e3779b97f4a7c15ULL + 1;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class ChunkedSnapshotTest : public BackendTest {
 protected:
  void store(const InstanceId& vm, const Bytes& bytes,
             std::optional<NodeId> pinned_by = std::nullopt) {
    const SnapshotItem item{vm, bytes};
    auto r = backend().store_snapshots(std::span(&item, 1), pinned_by);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(r->empty());
  }
  // The snapshot as both revival reads return it.
  Bytes loaded(const InstanceId& vm) {
    auto one = backend().load_for_revive(vm);
    EXPECT_TRUE(one.has_value()) << one.error().message();
    auto batch = backend().read_for_revival(std::vector<InstanceId>{vm});
    EXPECT_TRUE(batch.has_value()) << batch.error().message();
    if (!one || !batch) return {};
    EXPECT_TRUE(batch->at(0).data.has_value());
    EXPECT_TRUE(batch->at(0).data && batch->at(0).data->snapshot == one->snapshot)
        << "the two reads differ";
    return one->snapshot;
  }
  // The instance's chunk bytes stored, in all.
  std::uint64_t chunk_bytes(const InstanceId& vm) {
    return std::stoull(scalar(fmt::format(
        "SELECT COALESCE(sum(length(bytes)), 0) FROM vm_runtime_snapshot_chunks WHERE vm_id = {}",
        lit(vm))));
  }
  std::vector<std::string> chunk_hashes(const InstanceId& vm) {
    return column(fmt::format(
        "SELECT encode(chunk_hash, 'hex') FROM vm_runtime_snapshot_chunks WHERE vm_id = {}",
        lit(vm)));
  }
  // The chunk bytes stored that are not among `before`: what the last store wrote.
  std::uint64_t written_since(const InstanceId& vm, const std::vector<std::string>& before) {
    return std::stoull(scalar(
        fmt::format("SELECT COALESCE(sum(length(bytes)), 0) FROM vm_runtime_snapshot_chunks "
                    "WHERE vm_id = {} AND NOT (encode(chunk_hash, 'hex') = ANY ('{{{}}}'::text[]))",
                    lit(vm), fmt::join(before, ","))));
  }
};

// A large snapshot is stored as chunks and read back whole; a later snapshot that keeps most of
// its bytes writes only the chunks around what changed, even when bytes were inserted before the
// unchanged ones; the instance keeps only the chunks its latest snapshot names; a snapshot that
// shrinks below the chunking size goes back into its row and its chunks are removed.
TEST_F(ChunkedSnapshotTest, ALaterStoreWritesOnlyWhatChanged) {
  register_instance(id(1));
  const Bytes head = noise(40'000, 1), large = noise(6 << 20, 2), tail = noise(20'000, 3);
  const Bytes first = join({head, large, tail});
  store(id(1), first);
  EXPECT_EQ(loaded(id(1)), first);
  EXPECT_EQ(chunk_bytes(id(1)), first.size()) << "every byte once: nothing repeats";
  EXPECT_EQ(scalar(fmt::format("SELECT length(snapshot) || ' ' || length(chunks) % 32 FROM "
                               "vm_runtime_snapshots WHERE vm_id = {}",
                               lit(id(1)))),
            "0 0");
  // 6 MiB in statements of at most 4 MiB.
  EXPECT_GE(queries("insert:vm_runtime_snapshot_chunks"), 2u);

  struct Case {
    const char* name;
    Bytes snapshot;
  };
  Bytes changed_inside = join({head, large, tail});
  changed_inside[head.size() + (3 << 20)] ^= 0xff;
  const Case cases[] = {
      {"the same bytes again", first},
      {"bytes inserted before the large value", join({noise(100, 4), head, large, tail})},
      {"one byte changed inside it", changed_inside},
      {"a value appended", join({head, large, tail, noise(300'000, 5)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = chunk_hashes(id(1));
    store(id(1), c.snapshot);
    const std::uint64_t written = written_since(id(1), before);
    std::printf("%s: %llu chunk bytes written for a snapshot of %zu\n", c.name,
                static_cast<unsigned long long>(written), c.snapshot.size());
    // What changed, plus a chunk of at most 256 KiB on either side of each change.
    EXPECT_LE(written, std::uint64_t{300'000} + (1u << 20));
    EXPECT_EQ(loaded(id(1)), c.snapshot);
    EXPECT_LE(chunk_bytes(id(1)), c.snapshot.size()) << "chunks no longer named are removed";
  }

  const Bytes small = noise(1000, 6);
  store(id(1), small);
  EXPECT_EQ(loaded(id(1)), small);
  EXPECT_EQ(chunk_bytes(id(1)), 0u);
  EXPECT_EQ(scalar(fmt::format("SELECT chunks IS NULL FROM vm_runtime_snapshots WHERE vm_id = {}",
                               lit(id(1)))),
            "true");
}

// Repeated values are stored once; an instance given twice is stored from its last item; removing
// the instance (as the removal script does) removes its chunks; a store refused for the pin writes
// no chunk; a store for an instance without a row writes nothing.
TEST_F(ChunkedSnapshotTest, ChunksBelongToTheirInstance) {
  register_instance(id(1));
  register_instance(id(2));
  const Bytes value = noise(3 << 20, 7);
  const Bytes twice = join({value, noise(1, 8), value});
  store(id(1), twice);
  EXPECT_EQ(loaded(id(1)), twice);
  EXPECT_LT(chunk_bytes(id(1)), value.size() + (1u << 20));
  store(id(2), twice);
  EXPECT_EQ(loaded(id(2)), twice) << "instances with the same chunks hold them apart";

  exec(
      fmt::format("UPDATE runnable_workloads SET node_id = {}, expires_at = NOW() + interval "
                  "'1 hour' WHERE workload_id = {}",
                  lit(id<NodeId>(100)), lit(id(2))));
  const SnapshotItem refused{id(2), noise(2 << 20, 9)};
  auto r = backend().store_snapshots(std::span(&refused, 1), id<NodeId>(101));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, std::vector<InstanceId>{id(2)});
  EXPECT_EQ(loaded(id(2)), twice);
  EXPECT_LT(chunk_bytes(id(2)), value.size() + (1u << 20)) << "no chunk written";
  store(id(2), noise(2 << 20, 9), id<NodeId>(100));
  EXPECT_EQ(loaded(id(2)), noise(2 << 20, 9));

  // Given twice in one call: stored from the last.
  const std::vector<SnapshotItem> twice_given{{id(1), noise(2 << 20, 11)}, {id(1), value}};
  auto last = backend().store_snapshots(twice_given);
  ASSERT_TRUE(last.has_value()) << last.error().message();
  EXPECT_EQ(loaded(id(1)), value);

  const SnapshotItem gone{id(3), value};
  auto skipped = backend().store_snapshots(std::span(&gone, 1));
  ASSERT_TRUE(skipped.has_value()) << skipped.error().message();
  EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM vm_runtime_snapshot_chunks WHERE vm_id = {}",
                               lit(id(3)))),
            "0");

  exec("DELETE FROM runnable_workloads; DELETE FROM vm_runtime_snapshots WHERE vm_id = " +
       lit(id(1)));
  EXPECT_EQ(chunk_bytes(id(1)), 0u);
  EXPECT_GT(chunk_bytes(id(2)), 0u);
}

// A chunk that is missing or does not match its hash fails the load, naming the instance; read
// in a batch, it fails that instance's read alone (the others read with it are whole); a row
// stored before chunking (bytes in the row) loads as it is.
TEST_F(ChunkedSnapshotTest, ALoadChecksEveryChunk) {
  const Bytes bytes = noise(2 << 20, 10);
  const InstanceId whole = id(10);
  register_instance(whole);
  store(whole, bytes);
  struct Case {
    const char* name;
    std::string damage;   // {} is the instance
    std::string message;  // after the instance's prefix; {} is the number of chunks
  };
  const Case cases[] = {
      {"changed bytes",
       "UPDATE vm_runtime_snapshot_chunks SET bytes = overlay(bytes placing '\\x00'::bytea from 5) "
       "WHERE chunk_hash = (SELECT substring(chunks from 33 for 32) FROM vm_runtime_snapshots "
       "WHERE vm_id = {0}) AND vm_id = {0}",
       "chunk 1 does not match its hash"},
      {"a chunk removed",
       "DELETE FROM vm_runtime_snapshot_chunks WHERE chunk_hash = (SELECT substring(chunks from 1 "
       "for 32) FROM vm_runtime_snapshots WHERE vm_id = {0}) AND vm_id = {0}",
       "{} of {} chunks found"},
  };
  std::uint32_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const InstanceId vm = id(++n);
    register_instance(vm);
    store(vm, bytes);
    EXPECT_EQ(loaded(vm), bytes);
    const int chunks = std::stoi(scalar(fmt::format(
        "SELECT length(chunks) / 32 FROM vm_runtime_snapshots WHERE vm_id = {}", lit(vm))));
    exec(fmt::format(fmt::runtime(c.damage), lit(vm)));
    const std::string message = "snapshot chunks of " + vm.to_string() + ": " +
                                fmt::format(fmt::runtime(c.message), chunks - 1, chunks);
    auto one = backend().load_for_revive(vm);
    ASSERT_FALSE(one.has_value());
    ASSERT_NE(one.error().get<SnapshotChunks>(), nullptr) << one.error().debug();
    EXPECT_EQ(one.error().message(), message);
    auto batch = backend().read_for_revival(std::vector<InstanceId>{vm, whole});
    ASSERT_TRUE(batch.has_value()) << batch.error().message();
    ASSERT_EQ(batch->size(), 2u);
    EXPECT_EQ((*batch)[0].unreadable, message);
    EXPECT_FALSE((*batch)[0].data.has_value());
    EXPECT_FALSE((*batch)[1].unreadable.has_value());
    ASSERT_TRUE((*batch)[1].data.has_value());
    EXPECT_EQ((*batch)[1].data->snapshot, bytes);
  }

  exec(
      fmt::format("UPDATE vm_runtime_snapshots SET snapshot = '\\x0102'::bytea, chunks = NULL "
                  "WHERE vm_id = {}",
                  lit(id(1))));
  EXPECT_EQ(loaded(id(1)), (Bytes{0x01, 0x02}));
}

// A batch of revival reads carries at most its bytes of snapshots per statement: the instances,
// in id order, whose snapshots (their rows' bytes and their chunks') keep the running sum within
// the bound (the first always, however large), then the next statement from the instance after
// the last one read. Generated from a fixed seed: snapshots in chunks and in their rows, finished
// instances (no snapshot sent), instances without a snapshot, instances given twice, bounds from
// one byte to more than all of it. Every read is the instance's own, in the given order, in the
// statements the rule gives.
TEST_F(ChunkedSnapshotTest, ARevivalReadCarriesAtMostItsBytesPerStatement) {
  std::mt19937 random(20261218);
  std::map<InstanceId, Bytes> snapshots;  // of the open instances
  std::set<InstanceId> finished;
  for (std::uint32_t vm = 1; vm <= 16; ++vm) {
    if (vm > 14) continue;  // no snapshot
    register_instance(id(vm));
    const Bytes bytes =
        vm % 4 == 0 ? noise((1 << 20) + random() % (1 << 19), vm) : noise(1 + random() % 4'000, vm);
    store(id(vm), bytes);
    if (vm % 4 == 3) {
      const OutcomeItem outcome{id(vm), Outcome{Outcome::Kind::value, Bytes{0xc0}}};
      ASSERT_TRUE(backend().record_outcomes(std::span(&outcome, 1)).has_value());
      finished.insert(id(vm));
    } else {
      snapshots.emplace(id(vm), bytes);
    }
  }
  const auto size_of = [&](const InstanceId& vm) -> std::size_t {
    const auto s = snapshots.find(vm);
    return s == snapshots.end() ? 0 : s->second.size();
  };
  for (int round = 0; round < 6; ++round) {
    std::vector<InstanceId> ids;
    const std::size_t count = 1 + random() % 20;
    for (std::size_t i = 0; i < count; ++i) {
      ids.push_back(!ids.empty() && random() % 8 == 0
                        ? ids[random() % ids.size()]
                        : id(static_cast<std::uint32_t>(1 + random() % 16)));
    }
    std::vector<InstanceId> distinct = ids;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    for (const std::size_t bound :
         {std::size_t{1}, std::size_t{3'000}, std::size_t{1} << 21, std::size_t{1} << 30}) {
      SCOPED_TRACE(fmt::format("round {} bound {}", round, bound));
      std::size_t statements = 0;
      for (std::size_t i = 0; i < distinct.size(); ++statements) {
        std::size_t sum = size_of(distinct[i++]);
        while (i < distinct.size() && sum + size_of(distinct[i]) <= bound) {
          sum += size_of(distinct[i++]);
        }
      }
      const std::uint64_t before = queries("select:vm_runtime_snapshots_for_revival");
      auto read = backend().read_for_revival(ids, bound);
      ASSERT_TRUE(read.has_value()) << read.error().message();
      EXPECT_EQ(queries("select:vm_runtime_snapshots_for_revival") - before, statements);
      ASSERT_EQ(read->size(), ids.size());
      for (std::size_t i = 0; i < ids.size(); ++i) {
        const RevivalRead& r = read->at(i);
        EXPECT_EQ(r.vm_id, ids[i]);
        EXPECT_EQ(r.finished, finished.count(ids[i]) != 0);
        EXPECT_FALSE(r.unreadable);
        const auto s = snapshots.find(ids[i]);
        ASSERT_EQ(r.data.has_value(), s != snapshots.end()) << ids[i].to_string();
        if (r.data) {
          EXPECT_TRUE(r.data->snapshot == s->second) << ids[i].to_string();
          EXPECT_EQ(r.data->executable_id, id<WorkflowVersionId>(999999));
        }
      }
    }
  }
}

}  // namespace
}  // namespace trelvon::backend_postgres::testing
