// What a partition's runtime can do, as the capability report states it.
// report REQUIRES the Store lock
// (ContextRuntime::capabilities takes it through with_store), which also
// guards `scans`; configured_feature touches only its arguments.
#pragma once

#include <string>

#include "base/result.h"
#include "contract/capabilities.h"
#include "storage/store.h"

namespace halvex::runtime {
struct RecordScans;
}

namespace halvex::capability_report {

contract::FeatureCapability configured_feature(bool configured, std::string reason);
// The report for a Store; calls no provider, and reads from disk only what
// stands at the directories of the partition's records, the entries of those
// read as one listing, and the files in them that reads found unfit
// (runtime::tripping_file), never every record.
// `lexical_index` is the outcome of the lexical index's rebuild where the
// report's operation began: while the index cannot be rebuilt every search
// fails, so the readiness is failed and "sparse_search" is not ready, its
// reason the error those searches answer. So too while something other than
// a directory stands where records are listed, or a file stands among them
// that the calls reading them trip over (no record, no regular file, or one
// the system refuses to read): the readiness is failed, and the feature
// keeping them there (and "sparse_search" when searches list them) is not
// ready, its reason naming the path (and, for a file that is no record, the
// tool that removes it). While the vector engine
// is down (Store::vectors_down) "dense_search" is not ready, with the
// engine's error as its reason; the readiness stays, searches still rank
// lexically. `scans`, when given, keeps what the listings of the record
// directories found for the next report (runtime::tripping_file).
contract::Capabilities report(const Store& store, const Status& lexical_index,
                              runtime::RecordScans* scans = nullptr);

}  // namespace halvex::capability_report
