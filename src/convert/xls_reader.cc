// BIFF5/BIFF8 workbooks (xls): the record stream inside a compound file.
// Globals give the sheet list and the shared strings; each sheet's substream
// gives its cells. Records are bounded by the stream; anything unreadable in
// a cell record drops that cell rather than reading past it.
#include <algorithm>
#include <cstdio>

#include "convert/compound_file.h"
#include "convert/le_bytes.h"
#include "convert/workbook.h"

namespace halvex::binary_office {
namespace {

constexpr uint16_t kBof = 0x0809;
constexpr uint16_t kEof = 0x000A;
constexpr uint16_t kFilePass = 0x002F;
constexpr uint16_t kBoundSheet = 0x0085;
constexpr uint16_t kSst = 0x00FC;
constexpr uint16_t kContinue = 0x003C;
constexpr uint16_t kNumber = 0x0203;
constexpr uint16_t kRk = 0x027E;
constexpr uint16_t kMulRk = 0x00BD;
constexpr uint16_t kLabelSst = 0x00FD;
constexpr uint16_t kLabel = 0x0204;
constexpr uint16_t kRString = 0x00D6;
constexpr uint16_t kBoolErr = 0x0205;
constexpr uint16_t kFormula = 0x0006;
constexpr uint16_t kString = 0x0207;
constexpr uint8_t kVbModuleSheet = 6;
// Every cell record starts with its row and column; a cell built with this
// column takes its column from there (MULRK cells bring their own).
constexpr uint32_t kRecordColumn = UINT32_MAX;

constexpr std::string_view kNoWorkbookStream = "xls: no Workbook or Book stream in the file";
constexpr std::string_view kEncrypted = "xls: encrypted workbooks are not supported";



std::string latin1(std::string_view bytes) {
  std::string wide;
  wide.reserve(bytes.size() * 2);
  for (char b : bytes) {
    wide += b;
    wide += '\0';
  }
  return utf16le_lossy(wide);
}

struct Record {
  uint16_t type = 0;
  std::string_view body;
};

// Splits a stream into records from `pos`; stops at a header or body that
// would run past the end.
class Records {
 public:
  Records(std::string_view s, size_t pos) : s_(s), pos_(pos) {}
  bool next(Record& r) {
    if (pos_ > s_.size() || s_.size() - pos_ < 4) return false;
    uint16_t len = le_u16(s_, pos_ + 2);
    if (s_.size() - pos_ - 4 < len) return false;
    r.type = le_u16(s_, pos_);
    r.body = s_.substr(pos_ + 4, len);
    pos_ += 4 + size_t{len};
    return true;
  }
  bool peek_type(uint16_t& type) const {
    if (pos_ > s_.size() || s_.size() - pos_ < 4) return false;
    type = le_u16(s_, pos_);
    return true;
  }

 private:
  std::string_view s_;
  size_t pos_;
};

// Reads across an SST record and its CONTINUE records. Character data that
// crosses into a CONTINUE record restarts with one option byte there.
class Segments {
 public:
  explicit Segments(std::vector<std::string_view> segs) : segs_(std::move(segs)) {}

  bool byte(uint8_t& v) {
    while (seg_ < segs_.size() && off_ >= segs_[seg_].size()) next_segment();
    if (seg_ >= segs_.size()) return false;
    v = static_cast<unsigned char>(segs_[seg_][off_++]);
    return true;
  }
  bool u16(uint16_t& v) {
    uint8_t a, b;
    if (!byte(a) || !byte(b)) return false;
    v = static_cast<uint16_t>(a | (b << 8));
    return true;
  }
  bool u32(uint32_t& v) {
    uint16_t a, b;
    if (!u16(a) || !u16(b)) return false;
    v = a | (static_cast<uint32_t>(b) << 16);
    return true;
  }
  bool skip(uint64_t n) {
    while (n > 0) {
      if (seg_ >= segs_.size()) return false;
      uint64_t avail = segs_[seg_].size() - off_;
      uint64_t take = std::min(avail, n);
      off_ += take;
      n -= take;
      if (n > 0) next_segment();
    }
    return true;
  }
  // `count` characters into UTF-16LE bytes in `wide`.
  bool chars(uint32_t count, bool high, std::string& wide) {
    while (count > 0) {
      if (seg_ >= segs_.size()) return false;
      if (off_ >= segs_[seg_].size()) {
        next_segment();
        uint8_t flags;
        if (seg_ >= segs_.size() || off_ >= segs_[seg_].size() || !byte(flags)) return false;
        high = flags & 1;
        continue;
      }
      const size_t width = high ? 2 : 1;
      const size_t avail = (segs_[seg_].size() - off_) / width;
      if (avail == 0) {
        off_ = segs_[seg_].size();
        continue;
      }
      const size_t take = std::min<size_t>(avail, count);
      std::string_view part = segs_[seg_].substr(off_, take * width);
      if (high) {
        wide.append(part);
      } else {
        for (char b : part) {
          wide += b;
          wide += '\0';
        }
      }
      off_ += take * width;
      count -= static_cast<uint32_t>(take);
    }
    return true;
  }

 private:
  void next_segment() {
    ++seg_;
    off_ = 0;
  }
  std::vector<std::string_view> segs_;
  size_t seg_ = 0;
  size_t off_ = 0;
};

// The cells of one sheet as its records give them, and the formula whose
// string result the next STRING record brings.
struct SheetCells {
  std::string_view name;
  std::vector<Cell> cells;
  bool pending_string = false;
  Record pending;

  // The cell at the record's row (and column, unless `c` names one), up to
  // the most cells a sheet may have.
  Status add(const Record& rec, Cell c);
};

class BiffWorkbook final : public WorkbookReader {
 public:
  static Result<std::unique_ptr<WorkbookReader>> open(std::string_view bytes);

  Result<std::vector<Cell>> read_sheet(std::string_view name) override;

 private:
  Status read_globals();
  void read_sst(std::vector<std::string_view> segs);
  // An unformatted string of a cell record (LABEL, STRING) at `off`.
  std::string cell_string(std::string_view body, size_t off) const;
  Cell text_cell(std::string text);
  static Cell number_cell(double v, uint32_t col = kRecordColumn);
  // The cells of one record of the sheet, into `sheet`.
  Status read_cell(const Record& r, SheetCells& sheet);
  Status read_formula(const Record& r, SheetCells& sheet);

  std::string stream_;
  bool biff8_ = true;
  std::vector<uint32_t> offsets_;
  size_t shared_count_ = 0;
};

Result<std::unique_ptr<WorkbookReader>> BiffWorkbook::open(std::string_view bytes) {
  HALVEX_TRY(Cfb cfb, Cfb::open_full(bytes));
  auto book = std::make_unique<BiffWorkbook>();
  auto stream = cfb.stream("Workbook");
  if (!stream.ok()) stream = cfb.stream("Book");
  if (!stream.ok()) return err(std::string(kNoWorkbookStream));
  book->stream_ = std::move(stream).value();
  HALVEX_TRY_VOID(book->read_globals());
  return std::unique_ptr<WorkbookReader>(std::move(book));
}

Status BiffWorkbook::read_globals() {
  Records recs(stream_, 0);
  Record r;
  if (!recs.next(r) || r.type != kBof || r.body.size() < 2) {
    return err("xls: the Workbook stream does not start with a BOF record");
  }
  const uint16_t version = le_u16(r.body, 0);
  if (version == 0x0600) {
    biff8_ = true;
  } else if (version == 0x0500) {
    biff8_ = false;
  } else {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04X", version);
    return err(std::string("xls: unsupported BIFF version 0x") + buf);
  }
  while (recs.next(r) && r.type != kEof) {
    if (r.type == kFilePass) return err(std::string(kEncrypted));
    if (r.type == kBoundSheet && r.body.size() >= 7) {
      const uint32_t pos = le_u32(r.body, 0);
      const uint8_t kind = static_cast<uint8_t>(r.body[5]);
      const size_t cch = static_cast<unsigned char>(r.body[6]);
      std::string name;
      if (biff8_) {
        if (r.body.size() < 8) continue;
        const bool high = r.body[7] & 1;
        std::string_view chars = r.body.substr(8, std::min(r.body.size() - 8, cch * (high ? 2 : 1)));
        name = high ? utf16le_lossy(chars) : latin1(chars);
      } else {
        name = latin1(r.body.substr(7, std::min(r.body.size() - 7, cch)));
      }
      if (kind == kVbModuleSheet) continue;
      names_.push_back(std::move(name));
      offsets_.push_back(pos);
    } else if (r.type == kSst) {
      std::vector<std::string_view> segs{r.body};
      uint16_t next;
      while (recs.peek_type(next) && next == kContinue && recs.next(r)) segs.push_back(r.body);
      read_sst(std::move(segs));
    }
  }
  return {};
}

void BiffWorkbook::read_sst(std::vector<std::string_view> segs) {
  Segments in(std::move(segs));
  uint32_t total, unique;
  if (!in.u32(total) || !in.u32(unique)) return;
  // The stated count is not trusted for sizing: every string takes at least
  // three bytes, so the data bounds the loop.
  for (uint32_t i = 0; i < unique; ++i) {
    uint16_t cch;
    uint8_t flags;
    if (!in.u16(cch) || !in.byte(flags)) break;
    uint16_t runs = 0;
    uint32_t ext = 0;
    if ((flags & 0x08) && !in.u16(runs)) break;
    if ((flags & 0x04) && !in.u32(ext)) break;
    std::string wide;
    const bool ok = in.chars(cch, flags & 1, wide);
    texts_.push_back(utf16le_lossy(wide));
    if (!ok || !in.skip(uint64_t{runs} * 4) || !in.skip(ext)) break;
  }
  shared_count_ = texts_.size();
}

std::string BiffWorkbook::cell_string(std::string_view body, size_t off) const {
  if (body.size() < off + 2) return {};
  const size_t cch = le_u16(body, off);
  if (!biff8_) return latin1(body.substr(off + 2, std::min(body.size() - off - 2, cch)));
  if (body.size() < off + 3) return {};
  const bool high = body[off + 2] & 1;
  std::string_view chars = body.substr(off + 3, std::min(body.size() - off - 3, cch * (high ? 2 : 1)));
  return high ? utf16le_lossy(chars) : latin1(chars);
}

Status SheetCells::add(const Record& rec, Cell c) {
  c.row = le_u16(rec.body, 0);
  if (c.col == kRecordColumn) c.col = le_u16(rec.body, 2);
  if (cells.size() >= kMaxSheetCells) return err(too_many_cells_message(name, kMaxSheetCells));
  cells.push_back(c);
  return {};
}

Cell BiffWorkbook::text_cell(std::string text) {
  Cell c;
  c.kind = CellKind::kText;
  c.text = add_text(std::move(text));
  c.col = kRecordColumn;
  return c;
}

Cell BiffWorkbook::number_cell(double v, uint32_t col) {
  Cell c;
  c.kind = CellKind::kNumber;
  c.number = v;
  c.col = col;
  return c;
}

Status BiffWorkbook::read_cell(const Record& r, SheetCells& sheet) {
  const std::string_view b = r.body;
  switch (r.type) {
    case kNumber:
      if (b.size() >= 14) HALVEX_TRY_VOID(sheet.add(r, number_cell(le_f64(b, 6))));
      break;
    case kRk:
      if (b.size() >= 10) HALVEX_TRY_VOID(sheet.add(r, number_cell(rk_number(le_u32(b, 6)))));
      break;
    case kMulRk:
      if (b.size() >= 6) {
        const uint32_t first = le_u16(b, 2);
        const size_t n = (b.size() - 6) / 6;
        for (size_t i = 0; i < n; ++i) {
          HALVEX_TRY_VOID(sheet.add(r, number_cell(rk_number(le_u32(b, 4 + 6 * i + 2)),
                                                   first + static_cast<uint32_t>(i))));
        }
      }
      break;
    case kLabelSst:
      if (b.size() >= 10) {
        const uint32_t index = le_u32(b, 6);
        if (index < shared_count_) {
          Cell c;
          c.kind = CellKind::kText;
          c.text = index;
          c.col = kRecordColumn;
          HALVEX_TRY_VOID(sheet.add(r, c));
        }
      }
      break;
    case kLabel:
    case kRString:
      if (b.size() >= 8) HALVEX_TRY_VOID(sheet.add(r, text_cell(cell_string(b, 6))));
      break;
    case kBoolErr:
      if (b.size() >= 8) {
        Cell c;
        c.kind = b[7] ? CellKind::kError : CellKind::kBool;
        c.code = static_cast<uint8_t>(b[6]);
        c.col = kRecordColumn;
        HALVEX_TRY_VOID(sheet.add(r, c));
      }
      break;
    case kFormula:
      return read_formula(r, sheet);
    default:
      return {};  // records between a formula and its STRING keep it pending
  }
  sheet.pending_string = false;
  return {};
}

Status BiffWorkbook::read_formula(const Record& r, SheetCells& sheet) {
  const std::string_view b = r.body;
  if (b.size() >= 14) {
    // The cached result: a number, or a tagged value when its last two
    // bytes are FF FF (a string result follows in a STRING record).
    if (static_cast<unsigned char>(b[12]) == 0xFF && static_cast<unsigned char>(b[13]) == 0xFF) {
      const uint8_t tag = static_cast<uint8_t>(b[6]);
      if (tag == 0) {
        sheet.pending_string = true;
        sheet.pending = r;
        return {};
      }
      Cell c;
      c.col = kRecordColumn;
      if (tag == 1 || tag == 2) {
        c.kind = tag == 1 ? CellKind::kBool : CellKind::kError;
        c.code = static_cast<uint8_t>(b[8]);
        HALVEX_TRY_VOID(sheet.add(r, c));
      } else if (tag == 3) {
        HALVEX_TRY_VOID(sheet.add(r, text_cell(std::string())));
      }
    } else {
      HALVEX_TRY_VOID(sheet.add(r, number_cell(le_f64(b, 6))));
    }
  }
  sheet.pending_string = false;
  return {};
}

Result<std::vector<Cell>> BiffWorkbook::read_sheet(std::string_view name) {
  auto it = std::find(names_.begin(), names_.end(), name);
  if (it == names_.end()) return err("xls: no sheet named " + std::string(name));
  const uint32_t pos = offsets_[it - names_.begin()];
  Records recs(stream_, pos);
  Record r;
  if (!recs.next(r) || r.type != kBof) {
    return err("xls: sheet " + std::string(name) + " has no BOF record at its offset");
  }
  SheetCells sheet;
  sheet.name = name;
  int depth = 1;  // embedded chart substreams nest their own BOF..EOF
  while (recs.next(r)) {
    if (r.type == kBof) {
      ++depth;
      continue;
    }
    if (r.type == kEof) {
      if (--depth == 0) break;
      continue;
    }
    if (depth != 1) continue;
    if (r.type == kString) {
      if (sheet.pending_string) HALVEX_TRY_VOID(sheet.add(sheet.pending, text_cell(cell_string(r.body, 0))));
      sheet.pending_string = false;
      continue;
    }
    HALVEX_TRY_VOID(read_cell(r, sheet));
  }
  return std::move(sheet.cells);
}

}  // namespace

Result<std::unique_ptr<WorkbookReader>> open_biff_workbook(std::string_view bytes) {
  return BiffWorkbook::open(bytes);
}

}  // namespace halvex::binary_office
