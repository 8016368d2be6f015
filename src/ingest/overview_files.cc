#include "ingest/overview_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <tuple>

#include "base/fd_io.h"
#include "base/hash.h"
#include "base/os_error.h"
#include "base/parallel.h"
#include "base/text.h"
#include "ghcore/plugins/localfs/localfs.h"
#include "ingest/okf.h"
#include "ingest/skeleton.h"
#include "storage/ids.h"
#include "storage/index_files.h"

namespace halvex::overview {

namespace {

// Before the URI of a mirror that could not be made again, and why.
constexpr std::string_view kMakeMirror = "make the mirror folder ";

struct Entry {
  std::string name;
  bool is_dir = false;
};

// The visible and hidden entries of the mirror's folder at `dir` (a URI of
// the names as they stand, whatever bytes they hold) in name order. A link
// is no directory, wherever it leads: nothing is read or walked through
// one.
Result<std::vector<Entry>> list_entries(const pellor::PellorFs& fs, const std::string& dir) {
  auto listed = fs.entries(dir);
  if (!listed.ok()) return err(std::move(listed).error().text);
  std::vector<Entry> out;
  out.reserve((*listed)->size());
  for (pellor::PellorFs::Entry& e : **listed) {
    out.push_back(Entry{std::move(e.name), e.kind == pellor::PellorFs::EntryKind::Directory});
  }
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

// A file's text, or empty when it cannot be read as UTF-8. Only a regular
// file is read: a link is not followed, and a FIFO is not waited on.
std::string read_text(const pellor::PellorFs& fs, const std::string& uri) {
  std::string bytes;
  auto read = fs.read_document_into(uri, bytes);
  if (!read.ok() || !base::is_valid_utf8(*read)) return {};
  bytes.resize(read->size());
  return bytes;
}

// Appends `text` with its "# " headings one level down ("## "), its lines
// joined by LF: a CR before an LF is dropped, and so is the LF that ends the
// last line. Unchanged stretches are copied whole.
void append_reheaded(std::string& out, std::string_view text) {
  size_t pos = 0;   // where the line begins
  size_t from = 0;  // what is still to copy
  while (pos < text.size()) {
    if (text.compare(pos, 2, "# ") == 0) {
      out.append(text.substr(from, pos - from));
      out += '#';
      from = pos;
    }
    const size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) break;
    const size_t end = nl > pos && text[nl - 1] == '\r' ? nl - 1 : nl;
    if (nl + 1 == text.size()) {
      out.append(text.substr(from, end - from));
      return;
    }
    if (end != nl) {
      out.append(text.substr(from, end - from));
      from = nl;
    }
    pos = nl + 1;
  }
  out.append(text.substr(from));
}

std::string_view trim_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::string entry_text(const pellor::PellorFs& fs, const std::string& dir, const Entry& entry) {
  const std::string place = dir + "/" + entry.name;
  if (entry.is_dir) {
    if (auto section = first_section(read_text(fs, place + "/" + std::string(kOverviewName)))) return *section;
    return "# " + entry.name;
  }
  return file_entry_text(entry.name, read_text(fs, place));
}

size_t component_count(const std::string& path) { return std::count(path.begin(), path.end(), '/'); }

// A sidecar file to store: its text and what is known of it.
struct Sidecar {
  std::string uri;
  std::string place;  // the URI of its place, by the mirror's names as they stand
  std::string text;
  uint8_t level = 0;
  std::string digest;
  bool kept = false;
  mode_t held = 0;  // the type of the entry that holds its place, if any
  std::optional<stamps::FileStamp> found;  // the file at its place, as looked at first
  std::unique_ptr<LexicalIndex::Prepared> prepared;
};

// Whether the file is known to hold the sidecar's text already: stamped as
// the last sync left it with the same digest, named by the id map and
// indexed with that digest, so a write would change nothing.
bool is_kept(const Store& store, const Sidecar& s, const stamps::MirrorStamps* stamps) {
  if (stamps == nullptr) return false;
  const std::string* stamped = stamps->unchanged(s.uri, s.found);
  const IndexedDocument* indexed = store.lexical().find(s.uri);
  if (stamped == nullptr || *stamped != s.digest || indexed == nullptr || indexed->digest != s.digest) return false;
  auto named = store.id_map().find(ids::record_id(store.digest(), s.uri, s.level));
  return named != store.id_map().end() && named->second == s.uri;
}

// Stores the sidecar unless it is kept. Its digest is recorded as every
// document's is (kept ones too, for a partition synced before it was): the
// open checks the lexical index against the record, so a text whose rows a
// lost write-ahead log took back is indexed again.
Status put_unless_kept(Store& store, const WriteGate& gate, Sidecar& s, stamps::MirrorStamps* stamps,
                       journal::WalkJournal* journal) {
  if (s.kept) return store.content_hash_known(s.uri, s.digest) ? Status{} : store.record_content_hash(s.uri, s.digest);
  if (journal != nullptr) HALVEX_TRY_VOID(journal->note(s.uri));
  HALVEX_TRY_VOID(gate.check(s.uri));
  HALVEX_TRY_VOID(store.put_document(s.uri, s.text, std::string(kContextType), s.level, s.prepared.get()));
  HALVEX_TRY_VOID(store.record_content_hash(s.uri, s.digest));
  if (stamps != nullptr) {
    if (auto stamp = stamps::stamp_of(store.fs(), s.place)) {
      stamps->set(s.uri, *stamp, std::move(s.digest));
    } else {
      stamps->erase(s.uri);
    }
  }
  return {};
}

// Sidecar texts held at once, waiting for their analysis.
constexpr size_t kSidecarBytes = 32u << 20;
// Smaller sidecars are analysed by the writer itself.
constexpr size_t kMinPreparedBytes = 2u << 10;
// Sidecars whose digests one thread makes, at least.
constexpr size_t kDigestsPerThread = 8;

}  // namespace

mode_t held_type(const pellor::PellorFs& fs, const std::string& uri) {
  auto st = fs.metadata(uri);
  if (!st.ok() || S_ISREG(st->st_mode)) return 0;
  return st->st_mode & S_IFMT;
}

std::string file_entry_text(const std::string& name, std::string_view text) {
  if (skeleton::is_code(name)) return "# " + name + "\n\n```\n" + skeleton::extract(text) + "```\n";
  if (auto section = first_section(text)) return *section;
  return "# " + name;
}

std::optional<std::string> first_section(std::string_view text) {
  constexpr std::string_view kFence = "---\n";
  std::string_view body = text;
  size_t first = text.find(kFence);
  size_t second = first == std::string_view::npos ? first : text.find(kFence, first + kFence.size());
  if (second != std::string_view::npos) {
    body = text.substr(second + kFence.size());
    size_t third = body.find(kFence);
    if (third != std::string_view::npos) body = body.substr(0, third);
  }
  // Lines as skeleton::for_each_line gives them, up to the section's end.
  std::string out;
  bool found = false;
  for (size_t pos = 0; pos < body.size();) {
    const size_t nl = body.find('\n', pos);
    std::string_view line = nl == std::string_view::npos ? body.substr(pos) : body.substr(pos, nl - pos);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    const bool top = line.substr(0, 2) == "# ";
    if (found && (top || line.substr(0, 3) == "## ")) break;
    if (found || top) {
      found = true;
      out += line;
      out += '\n';
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  if (!found) return std::nullopt;
  return out;
}

std::string compose_overview(const std::string& front_matter, std::string_view directory_uri,
                             const std::vector<std::string>& entries) {
  size_t size = front_matter.size() + directory_uri.size() + 64;
  for (const std::string& e : entries) size += e.size() + 48;
  std::string out;
  out.reserve(size);
  out += front_matter;
  out += "# Overview of ";
  out += trim_trailing_slashes(directory_uri);
  out += "\n\n";
  for (size_t k = 1; k <= entries.size(); ++k) {
    if (k > 1) out += '\n';
    out += "条目 " + std::to_string(k) + "：子摘要见下。";
  }
  out += "\n\n";
  for (size_t k = 0; k < entries.size(); ++k) {
    if (k > 0) out += '\n';
    append_reheaded(out, entries[k]);
  }
  return out;
}

std::string compose_abstract(const std::string& front_matter, std::string_view overview) {
  return front_matter + first_section(overview).value_or("");
}

namespace {

// A directory of the mirror with its entries.
using Listed = std::pair<std::string, std::vector<Entry>>;

Status collect_listed(const pellor::PellorFs& fs, const std::string& dir, std::vector<Listed>& out, size_t depth) {
  if (depth > kMaxDepth) return {};
  HALVEX_TRY(std::vector<Entry> entries, list_entries(fs, dir));
  out.emplace_back(dir, std::vector<Entry>());
  const size_t at = out.size() - 1;
  for (const Entry& e : entries) {
    if (!e.is_dir || (!e.name.empty() && e.name.front() == '.')) continue;
    HALVEX_TRY_VOID(collect_listed(fs, dir + "/" + e.name, out, depth + 1));
  }
  out[at].second = std::move(entries);
  return {};
}

}  // namespace

Status collect_dirs(const pellor::PellorFs& fs, const std::string& dir, std::vector<std::string>& out, size_t depth) {
  std::vector<Listed> listed;
  HALVEX_TRY_VOID(collect_listed(fs, dir, listed, depth));
  for (Listed& l : listed) out.push_back(std::move(l.first));
  return {};
}

namespace {

// The sidecars of directories of one depth, composed and waiting to be
// stored together: they depend only on deeper ones.
struct SidecarGroup {
  std::vector<Sidecar> sidecars;
  size_t bytes = 0;
  // The first section of each directory's overview, for its parent's entry.
  std::vector<std::pair<std::string, std::optional<std::string>>> sections;
};

// Analyses the group's files on a few threads, then stores them in order;
// a place something else holds is noted in `held` instead. The group's
// sections join `sections`, and the group is emptied.
Status store_group(Store& store, const WriteGate& gate, stamps::MirrorStamps* stamps, journal::WalkJournal* journal,
                   SidecarGroup& group, std::unordered_map<std::string, std::optional<std::string>>& sections,
                   std::vector<HeldPlace>& held) {
  std::vector<Sidecar>& sidecars = group.sidecars;
  // One look at each place tells what holds it and, for a file, its stamp.
  for (Sidecar& s : sidecars) {
    auto st = store.fs().metadata(s.place);
    if (!st.ok()) continue;
    s.found = stamps::stamp_from(*st);
    if (!S_ISREG(st->st_mode)) s.held = st->st_mode & S_IFMT;
  }
  // Most of a re-sync's sidecars are kept: hashing them is most of their cost.
  base::parallel_parts(sidecars.size(), kDigestsPerThread, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      if (sidecars[i].held == 0) sidecars[i].digest = base::sha256_hex(sidecars[i].text);
    }
  });
  for (Sidecar& s : sidecars) s.kept = s.held == 0 && is_kept(store, s, stamps);
  std::vector<Sidecar*> analyse;
  for (Sidecar& s : sidecars) {
    // A text the index holds already is not analysed again (a re-sync
    // rewrites every file whose stamp is gone).
    const IndexedDocument* indexed = store.lexical().find(s.uri);
    if (s.held == 0 && !s.kept && s.text.size() >= kMinPreparedBytes &&
        (indexed == nullptr || indexed->digest != s.digest)) {
      analyse.push_back(&s);
    }
  }
  base::parallel_parts(analyse.size(), 1, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      analyse[i]->prepared = LexicalIndex::prepare(analyse[i]->uri, analyse[i]->text);
    }
  });
  for (Sidecar& s : sidecars) {
    if (s.held == 0) {
      HALVEX_TRY_VOID(put_unless_kept(store, gate, s, stamps, journal));
      continue;
    }
    held.push_back(HeldPlace{s.uri, s.held});
    // The parent names a directory whose overview was not written, as it
    // would on reading it back.
    if (s.level == ids::kOverviewLevel) {
      const std::string dir = s.place.substr(0, s.place.rfind('/'));
      for (auto& [at, section] : group.sections) {
        if (at == dir) section.reset();
      }
    }
  }
  for (auto& [dir, section] : group.sections) sections.insert_or_assign(std::move(dir), std::move(section));
  group = SidecarGroup();
  return {};
}

// The entry texts of the directory `dir`'s overview, from what the walk
// knew of its files (`names`), the sections its subdirectories' overviews
// were just given (taken out of `sections`), or the entries themselves.
std::vector<std::string> entry_texts(const pellor::PellorFs& fs, const std::string& dir,
                                     const std::vector<Entry>& listed,
                                     const std::unordered_map<std::string, std::string>* names,
                                     std::unordered_map<std::string, std::optional<std::string>>& sections) {
  std::vector<std::string> texts;
  for (const Entry& e : listed) {
    if (!e.name.empty() && e.name.front() == '.') continue;
    if (names != nullptr && !e.is_dir) {
      if (auto it = names->find(e.name); it != names->end()) {
        texts.push_back(it->second);
        continue;
      }
    }
    if (e.is_dir) {
      if (auto it = sections.find(dir + "/" + e.name); it != sections.end()) {
        texts.push_back(it->second ? std::move(*it->second) : "# " + e.name);
        sections.erase(it);
        continue;
      }
    }
    texts.push_back(entry_text(fs, dir, e));
  }
  return texts;
}

// Composes the directory's overview and abstract from its entry texts and
// adds both to the group.
void compose_sidecars(const std::string& dir, const std::string& dir_uri, const std::string& base_uri,
                      const std::string& source_text, const std::vector<std::string>& texts, SidecarGroup& group) {
  Okf okf;
  okf.directory = dir_uri;
  okf.source = {std::string(kSourceKind), source_text};
  okf.generated_by = {std::string(kComponent), std::string(kTrigger)};
  okf.freshness = {texts.size(), texts.size(), 0, 0};
  const std::string front_matter = okf.render();
  std::string overview = compose_overview(front_matter, dir_uri, texts);
  std::optional<std::string> section = first_section(overview);
  std::string abstract = front_matter + section.value_or("");
  // What reading the file back would give: its text is valid UTF-8.
  if (base::is_valid_utf8(overview)) group.sections.emplace_back(dir, std::move(section));
  for (auto& [name, text, level] : {std::tuple{kOverviewName, &overview, ids::kOverviewLevel},
                                    std::tuple{kAbstractName, &abstract, ids::kAbstractLevel}}) {
    Sidecar& s = group.sidecars.emplace_back();
    s.uri = base_uri + "/" + std::string(name);
    s.place = dir + "/" + std::string(name);
    s.text = std::move(*text);
    s.level = level;
    group.bytes += s.text.size();
  }
}

// The mirror's directories, deepest first, each with its entries: listed
// once, for finding the directories and for their files alike.
Result<std::vector<Listed>> mirror_dirs(const pellor::PellorFs& fs, const std::string& mirror) {
  std::vector<Listed> dirs;
  HALVEX_TRY_VOID(collect_listed(fs, mirror, dirs, 0));
  std::stable_sort(dirs.begin(), dirs.end(), [](const Listed& a, const Listed& b) {
    return component_count(a.first) > component_count(b.first);
  });
  return dirs;
}

}  // namespace

Result<std::vector<HeldPlace>> build_sidecars(Store& store, const std::string& root_uri,
                                              const std::string& source_dir, const WriteGate& gate,
                                              const EntryTexts* known, stamps::MirrorStamps* stamps,
                                              journal::WalkJournal* journal, const std::vector<std::string>* only,
                                              const std::vector<std::string>* leaving) {
  // The mirror's folders are named by their URIs, below the partition's
  // folder as every context file is.
  const std::string& mirror = root_uri;
  // A mirror an agent removed is made again; the documents that went with
  // it stay gone until their source changes.
  if (auto st = store.fs().metadata(mirror); !st.ok() && pellor::is_not_found(st.error())) {
    if (auto made = store.fs().make_directories(mirror); !made.ok()) {
      return err(std::string(kMakeMirror) + root_uri + ": " + base::os_error_text(made.error()));
    }
  }
  HALVEX_TRY(std::vector<Listed> dirs, mirror_dirs(store.fs(), mirror));
  const std::string source_text = base::from_utf8_lossy(source_dir);
  // The first section of the overview each directory was just given (or
  // found holding), by the URI of its place: its parent's entry, not read
  // back.
  std::unordered_map<std::string, std::optional<std::string>> sections;
  SidecarGroup group;
  std::vector<HeldPlace> held;
  for (size_t d = 0; d < dirs.size(); ++d) {
    const std::string& dir = dirs[d].first;
    std::string dir_uri = dir == mirror ? root_uri + "/"
                                        : root_uri + "/" + base::from_utf8_lossy(dir.substr(mirror.size() + 1));
    const std::string base_uri(trim_trailing_slashes(dir_uri));
    // A directory left out is not listed, so it gets no files.
    std::vector<Entry> listed;
    if (only == nullptr || std::binary_search(only->begin(), only->end(), base_uri)) {
      listed = std::move(dirs[d].second);
    }
    // A document the sync deletes after the walk is no entry now: the
    // overview would name it until the folder changed again.
    if (leaving != nullptr && !leaving->empty()) {
      std::erase_if(listed, [&](const Entry& e) {
        return !e.is_dir && std::binary_search(leaving->begin(), leaving->end(), base_uri + "/" + e.name);
      });
    }
    const std::unordered_map<std::string, std::string>* names = nullptr;
    if (known != nullptr) {
      if (auto it = known->find(base_uri); it != known->end()) names = &it->second;
    }
    const std::vector<std::string> texts = entry_texts(store.fs(), dir, listed, names, sections);
    if (!texts.empty()) compose_sidecars(dir, dir_uri, base_uri, source_text, texts, group);
    if (d + 1 == dirs.size() || component_count(dirs[d + 1].first) != component_count(dir) ||
        group.bytes >= kSidecarBytes) {
      HALVEX_TRY_VOID(store_group(store, gate, stamps, journal, group, sections, held));
    }
  }
  return held;
}

}  // namespace halvex::overview
