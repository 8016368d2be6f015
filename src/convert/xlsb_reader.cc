// BIFF12 binary workbooks (xlsb): a zip archive whose workbook, shared
// strings and worksheets are .bin parts of variable-length records. The
// sheet list comes from the workbook part, each sheet's part from the
// workbook's relationships.
#include <algorithm>
#include <cstring>
#include <optional>

#include "convert/compound_file.h"
#include "convert/le_bytes.h"
#include "convert/workbook.h"
#include "convert/zip_archive.h"

namespace halvex::binary_office {
namespace {

constexpr std::string_view kWorkbookPart = "xl/workbook.bin";
constexpr std::string_view kWorkbookRels = "xl/_rels/workbook.bin.rels";
constexpr std::string_view kWorksheetType = "/worksheet";
constexpr std::string_view kSharedStringsType = "/sharedStrings";

constexpr uint32_t kRowHeader = 0;
constexpr uint32_t kCellBlank = 1;
constexpr uint32_t kCellRk = 2;
constexpr uint32_t kCellError = 3;
constexpr uint32_t kCellBool = 4;
constexpr uint32_t kCellReal = 5;
constexpr uint32_t kCellSt = 6;
constexpr uint32_t kCellIsst = 7;
constexpr uint32_t kFmlaString = 8;
constexpr uint32_t kFmlaNum = 9;
constexpr uint32_t kFmlaBool = 10;
constexpr uint32_t kFmlaError = 11;
constexpr uint32_t kSstItem = 19;
constexpr uint32_t kCellRString = 62;
constexpr uint32_t kBundleSheet = 156;


struct Record {
  uint32_t type = 0;
  std::string_view body;
};

// Record headers: a type of one or two bytes and a size of up to four, each
// byte carrying seven bits and a continuation bit.
class Records {
 public:
  explicit Records(std::string_view s) : s_(s) {}
  bool next(Record& r) {
    uint32_t type = 0, size = 0;
    if (!varint(type, 2) || !varint(size, 4)) return false;
    if (s_.size() - pos_ < size) return false;
    r.type = type;
    r.body = s_.substr(pos_, size);
    pos_ += size;
    return true;
  }

 private:
  bool varint(uint32_t& v, int max_bytes) {
    v = 0;
    for (int i = 0; i < max_bytes; ++i) {
      if (pos_ >= s_.size()) return false;
      const unsigned char b = static_cast<unsigned char>(s_[pos_++]);
      v |= static_cast<uint32_t>(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) return true;
    }
    return true;
  }
  std::string_view s_;
  size_t pos_ = 0;
};

// An XLWideString at `off`: a character count, then UTF-16LE. A count of
// 0xFFFFFFFF (a null string) or one past the body reads what is there.
std::string wide_string(std::string_view body, size_t off, size_t* end = nullptr) {
  if (body.size() < off + 4) {
    if (end) *end = body.size();
    return {};
  }
  const uint64_t count = le_u32(body, off);
  const uint64_t bytes = count == 0xFFFFFFFF ? 0 : std::min<uint64_t>(count * 2, body.size() - off - 4);
  if (end) *end = off + 4 + bytes;
  return utf16le_lossy(body.substr(off + 4, bytes));
}

// Attribute `name` of the element text `elem` ("<Relationship Id=... >").
std::string attribute(std::string_view elem, std::string_view name) {
  size_t pos = 0;
  while ((pos = elem.find(name, pos)) != std::string_view::npos) {
    const bool starts = pos > 0 && (elem[pos - 1] == ' ' || elem[pos - 1] == '\t' || elem[pos - 1] == '\n' ||
                                    elem[pos - 1] == '\r');
    size_t p = pos + name.size();
    while (p < elem.size() && (elem[p] == ' ' || elem[p] == '\t' || elem[p] == '\n' || elem[p] == '\r')) ++p;
    if (starts && p < elem.size() && elem[p] == '=') {
      ++p;
      while (p < elem.size() && (elem[p] == ' ' || elem[p] == '\t' || elem[p] == '\n' || elem[p] == '\r')) ++p;
      if (p < elem.size() && (elem[p] == '"' || elem[p] == '\'')) {
        const size_t close = elem.find(elem[p], p + 1);
        if (close == std::string_view::npos) return {};
        std::string_view raw = elem.substr(p + 1, close - p - 1);
        std::string out;
        for (size_t i = 0; i < raw.size(); ++i) {
          static constexpr std::pair<std::string_view, char> kEntities[] = {
              {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
          bool replaced = false;
          for (const auto& [entity, ch] : kEntities) {
            if (raw.substr(i, entity.size()) == entity) {
              out += ch;
              i += entity.size() - 1;
              replaced = true;
              break;
            }
          }
          if (!replaced) out += raw[i];
        }
        return out;
      }
    }
    pos += name.size();
  }
  return {};
}

struct Relationship {
  std::string id, type, target;
};

std::vector<Relationship> relationships(std::string_view xml) {
  std::vector<Relationship> out;
  size_t pos = 0;
  while ((pos = xml.find("<Relationship", pos)) != std::string_view::npos) {
    const size_t end = xml.find('>', pos);
    if (end == std::string_view::npos) break;
    std::string_view elem = xml.substr(pos, end - pos);
    pos = end;
    if (elem.size() > 13 && elem[13] == 's') continue;  // <Relationships>
    out.push_back({attribute(elem, "Id"), attribute(elem, "Type"), attribute(elem, "Target")});
  }
  return out;
}

// A relationship target is relative to the workbook's folder unless it
// starts with "/".
std::string part_name(std::string_view target) {
  if (!target.empty() && target.front() == '/') return std::string(target.substr(1));
  return "xl/" + std::string(target);
}

class XlsbWorkbook final : public WorkbookReader {
 public:
  static Result<std::unique_ptr<WorkbookReader>> open(std::string_view bytes);

  Result<std::vector<Cell>> read_sheet(std::string_view name) override;

 private:
  Result<std::string> part(std::string_view name) {
    auto r = archive_->read(name);
    if (!r.ok()) return err("xlsb: " + std::string(name) + ": " + r.error().text);
    return std::move(r).value();
  }

  std::string data_;
  std::optional<zip::Archive> archive_;
  std::vector<std::string> parts_;  // per sheet: its part name, empty when it holds no cells we read
  size_t shared_count_ = 0;
};

Result<std::unique_ptr<WorkbookReader>> XlsbWorkbook::open(std::string_view bytes) {
  auto book = std::make_unique<XlsbWorkbook>();
  book->data_.assign(bytes);
  HALVEX_TRY(zip::Archive archive, zip::Archive::open(book->data_));
  book->archive_.emplace(std::move(archive));

  HALVEX_TRY(std::string workbook, book->part(kWorkbookPart));
  HALVEX_TRY(std::string rels_xml, book->part(kWorkbookRels));
  const std::vector<Relationship> rels = relationships(rels_xml);
  auto by_id = [&](std::string_view id) -> const Relationship* {
    for (const auto& r : rels) {
      if (r.id == id) return &r;
    }
    return nullptr;
  };

  for (const auto& r : rels) {
    if (!r.type.ends_with(kSharedStringsType)) continue;
    HALVEX_TRY(std::string sst, book->part(part_name(r.target)));
    Records items(sst);
    Record item;
    while (items.next(item)) {
      // A rich string: a flags byte, then the text.
      if (item.type == kSstItem) book->texts_.push_back(item.body.empty() ? std::string() : wide_string(item.body, 1));
    }
    break;
  }
  book->shared_count_ = book->texts_.size();

  Records recs(workbook);
  Record rec;
  while (recs.next(rec)) {
    if (rec.type != kBundleSheet) continue;
    size_t after_id = 0;
    const std::string rel_id = wide_string(rec.body, 8, &after_id);
    std::string name = wide_string(rec.body, after_id);
    const Relationship* rel = by_id(rel_id);
    book->names_.push_back(std::move(name));
    book->parts_.push_back(rel && rel->type.ends_with(kWorksheetType) ? part_name(rel->target) : std::string());
  }
  return std::unique_ptr<WorkbookReader>(std::move(book));
}

Result<std::vector<Cell>> XlsbWorkbook::read_sheet(std::string_view name) {
  auto it = std::find(names_.begin(), names_.end(), name);
  if (it == names_.end()) return err("xlsb: no sheet named " + std::string(name));
  const std::string& part_path = parts_[it - names_.begin()];
  std::vector<Cell> cells;
  if (part_path.empty()) return cells;  // a chart or dialog sheet
  HALVEX_TRY(std::string sheet, part(part_path));
  Records recs(sheet);
  Record r;
  uint32_t row = 0;
  while (recs.next(r)) {
    const std::string_view b = r.body;
    if (r.type == kRowHeader) {
      if (b.size() >= 4) row = le_u32(b, 0);
      continue;
    }
    if (r.type > kFmlaError && r.type != kCellRString) continue;
    if (r.type == kCellBlank || b.size() < 8) continue;
    Cell c;
    c.row = row;
    c.col = le_u32(b, 0);
    bool keep = true;
    switch (r.type) {
      case kCellRk:
        keep = b.size() >= 12;
        if (keep) {
          c.kind = CellKind::kNumber;
          c.number = rk_number(le_u32(b, 8));
        }
        break;
      case kCellReal:
      case kFmlaNum:
        keep = b.size() >= 16;
        if (keep) {
          c.kind = CellKind::kNumber;
          c.number = le_f64(b, 8);
        }
        break;
      case kCellError:
      case kFmlaError:
      case kCellBool:
      case kFmlaBool:
        keep = b.size() >= 9;
        c.kind = (r.type == kCellError || r.type == kFmlaError) ? CellKind::kError : CellKind::kBool;
        if (keep) c.code = static_cast<uint8_t>(b[8]);
        break;
      case kCellSt:
      case kFmlaString:
        c.kind = CellKind::kText;
        c.text = add_text(wide_string(b, 8));
        break;
      case kCellRString:
        c.kind = CellKind::kText;
        c.text = add_text(wide_string(b, 9));  // after the rich string's flags byte
        break;
      case kCellIsst:
        keep = b.size() >= 12 && le_u32(b, 8) < shared_count_;
        if (keep) {
          c.kind = CellKind::kText;
          c.text = le_u32(b, 8);
        }
        break;
    }
    if (!keep) continue;
    if (cells.size() >= kMaxSheetCells) return err(too_many_cells_message(name, kMaxSheetCells));
    cells.push_back(c);
  }
  return cells;
}

}  // namespace

Result<std::unique_ptr<WorkbookReader>> open_xlsb_workbook(std::string_view bytes) {
  return XlsbWorkbook::open(bytes);
}

}  // namespace halvex::binary_office
