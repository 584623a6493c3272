/*
 * Shapes lists of attention entries and keeps no state between calls. The clustering walk gathers
 * neighbours with equal thread keys in a `Run` and flushes it when the key changes, an entry has
 * no key or the walk ends, so the list order survives. The other helpers word counts, look for
 * repeated keys and bound the delivery records in place.
 */
#include "desktop/attention/entries.hpp"

#include <algorithm>
#include <set>
#include <unordered_set>

namespace qm::tray::attention {

std::string format_count_text(std::string_view /*message_id*/, std::uint64_t count, std::string_view singular,
                              std::string_view plural) {
  // The en-US messages read "{ $count } <word>"; there is no other bundle yet.
  return std::to_string(count) + " " + std::string(count == 1 ? singular : plural);
}

namespace {

struct Run {
  std::optional<ThreadKey> key;
  std::vector<AttentionMenuEntry> entries;
};

void flush_comment_thread_run(Run& run, std::vector<AttentionMenuEntry>& out, std::set<std::string>& cluster_keys) {
  // An empty run writes nothing, so the walk may flush at any point. A run of one goes out as it
  // came, with its own key.
  if (run.entries.size() < 2 || !run.key) {
    for (auto& entry : run.entries) out.push_back(std::move(entry));
  } else {
    const std::uint64_t n = run.entries.size();
    AttentionMenuEntry& first = run.entries.front();
    AttentionMenuEntry cluster;
    cluster.key = "item-cluster:comment-thread:" + run.key->document_id + ":" + std::to_string(n);
    if (!cluster_keys.insert(cluster.key).second) {
      cluster.key += ":" + first.key;
      cluster_keys.insert(cluster.key);
    }
    cluster.kind_label = format_count_text("comment-thread-count", n, "comment thread", "comment threads");
    cluster.subject = run.key->subject;
    cluster.label = cluster.kind_label + " — " + cluster.subject;
    // The cluster opens and previews its first thread; the others live on only as the count.
    cluster.route = std::move(first.route);
    cluster.room_id = std::move(first.room_id);
    cluster.raised_at = std::move(first.raised_at);
    cluster.preview = std::move(first.preview);
    cluster.cluster_size = n;
    cluster.room_activity = false;
    out.push_back(std::move(cluster));
  }
  run.entries.clear();
  run.key.reset();
}

}  // namespace

std::vector<AttentionMenuEntry> cluster_comment_threads(std::vector<AttentionMenuEntry> entries,
                                                        const std::vector<std::optional<ThreadKey>>& keys) {
  std::vector<AttentionMenuEntry> out;
  out.reserve(entries.size());
  std::set<std::string> cluster_keys;
  Run run;
  const std::size_t n = std::min(entries.size(), keys.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Flushing before the push keeps the order and ends the run: threads A, A, an entry without a
    // key, then A give a cluster of two, the plain entry and a single A.
    if (!keys[i]) {
      flush_comment_thread_run(run, out, cluster_keys);
      out.push_back(std::move(entries[i]));
    } else if (run.key && *run.key == *keys[i]) {
      run.entries.push_back(std::move(entries[i]));
    } else {
      flush_comment_thread_run(run, out, cluster_keys);
      run.key = keys[i];
      run.entries.push_back(std::move(entries[i]));
    }
  }
  flush_comment_thread_run(run, out, cluster_keys);
  return out;
}

bool has_duplicate_entry_key(const std::vector<AttentionMenuEntry>& entries) {
  // The views point into the keys of `entries`, which does not change while the set lives.
  std::unordered_set<std::string_view> seen;
  seen.reserve(entries.size());
  for (const auto& entry : entries) {
    if (!seen.insert(entry.key).second) return true;
  }
  return false;
}

void prune_delivery_list(std::vector<DeliveryRecord>& records, std::uint64_t now) {
  // The floor of 0 stops the unsigned subtraction from wrapping for a small `now`. A `now` of
  // 2,592,100 gives a cutoff of 100, and a record seen at exactly 100 stays.
  const std::uint64_t cutoff = now > kDeliveryRetentionSeconds ? now - kDeliveryRetentionSeconds : 0;
  std::erase_if(records, [&](const DeliveryRecord& r) { return r.seen_at < cutoff; });
  std::stable_sort(records.begin(), records.end(),
                   [](const DeliveryRecord& a, const DeliveryRecord& b) { return a.seen_at > b.seen_at; });
  // Relies on the sort above: the tail cut off here holds the oldest records.
  if (records.size() > kMaxDeliveryRecords) records.resize(kMaxDeliveryRecords);
}

}  // namespace qm::tray::attention
