/*
 * Writes sheets of text cells and pictures as an .xlsx workbook, which is a zip archive of XML
 * parts linked by relationship ids. writeXLSX prepares the target file and opens the archive,
 * writePackage builds the parts and hands them to Package, and zip_close does the actual
 * compressing and writing. Until that close libzip holds just pointers to part texts and picture
 * sources, so Package must outlive it. The part builders share a numbering: sheet k is sheetk.xml,
 * rIdk in the workbook and, if it has pictures, drawingk.xml. A change to a name or id in one
 * builder has to be made in the others that refer to it.
 */
#include "export/xlsx.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <deque>

#include "base/files.h"
#include "base/text.h"
#include "export/names.h"

namespace tovrax::exporter {

namespace {

// Excel's limit for a sheet name. It also covers the " (2)" suffix that workbookSheetNames adds to
// repeated names.
constexpr size_t kMaxSheetName = 31;
// An inch is 914400 EMU, so a pixel is 9525 and 110 * 9525 = 1047750. drawingXML uses it for both
// width and height.
constexpr int64_t kPictureEMU = 1047750;  // 110 px at 96 dpi

constexpr std::string_view kXmlHead = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr std::string_view kMainNS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr std::string_view kRelNS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr std::string_view kPkgRelNS = "http://schemas.openxmlformats.org/package/2006/relationships";
// Has no number, so it cannot clash with the rId1, rId2, ... that workbookRels gives the sheets.
constexpr std::string_view kStyleRelID = "rIdStyles";

// Cells refer to cellXfs by position: 0 is the plain style and 1 the bold, filled header style
// that appendRow asks for with s="1". The first two fills are the ones spreadsheet programs
// reserve, which is why the header colour is fill 2. Adding an entry before these shifts the
// indexes.
constexpr std::string_view kStyles =
    "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
    "<fonts count=\"2\"><font><sz val=\"11\"/><name val=\"Calibri\"/></font>"
    "<font><b/><sz val=\"11\"/><name val=\"Calibri\"/></font></fonts>"
    "<fills count=\"3\"><fill><patternFill patternType=\"none\"/></fill><fill><patternFill patternType=\"gray125\"/></fill>"
    "<fill><patternFill patternType=\"solid\"><fgColor rgb=\"FFDDEBF7\"/><bgColor indexed=\"64\"/></patternFill></fill></fills>"
    "<borders count=\"1\"><border><left/><right/><top/><bottom/><diagonal/></border></borders>"
    "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/></cellStyleXfs>"
    "<cellXfs count=\"2\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\" xfId=\"0\"/>"
    "<xf numFmtId=\"0\" fontId=\"1\" fillId=\"2\" borderId=\"0\" xfId=\"0\" applyFont=\"1\" applyFill=\"1\"/></cellXfs>"
    "<cellStyles count=\"1\"><cellStyle name=\"Normal\" xfId=\"0\" builtinId=\"0\"/></cellStyles>"
    "</styleSheet>";

std::string num(double v) { return formatShortestReal(v); }

// Changes ASCII letters and leaves the bytes of multi-byte characters alone, so valid UTF-8 stays
// valid.
std::string lowerASCII(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

// Estimates how wide a text looks, for the column widths. Code points above U+2E7F, such as
// Chinese characters, count two and an undecodable byte counts one, so "ab" followed by one
// Chinese character gives 4.
size_t displayLength(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t c;
    int w = decodeUtf8(s, i, &c);
    if (w == 0) {
      n++;
      i++;
      continue;
    }
    n += c > 0x2E7F ? 2 : 1;
    i += size_t(w);
  }
  return n;
}

// The first n UTF-16 units of a valid UTF-8 text, never splitting a pair.
std::string_view firstUnits(std::string_view s, size_t n) {
  size_t units = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t c;
    int w = decodeUtf8(s, i, &c);
    if (w == 0) w = 1;
    size_t u = c >= 0x10000 ? 2 : 1;
    // Checked before adding, so a character that needs two units is left out whole. With n = 3,
    // "ab" and an emoji would make 4 units, and the result is "ab".
    if (units + u > n) return s.substr(0, i);
    units += u;
    i += size_t(w);
  }
  return s;
}

namespace fs = std::filesystem;

// A picture embedded from a file, read while the archive is written. The file is opened as a tree
// file when libzip first asks about it (its size) and read through that same descriptor; a file
// that cannot be opened so, or is too large, is an empty picture.
struct PictureFile {
  fs::path root, path;
  std::optional<TreeFile> file;
  // size is the length promised to libzip, and done is how much of it has been delivered since the
  // last open; done never passes size.
  uint64_t size = 0, done = 0;
  time_t mtime = 0;
  bool sized = false;  // size is known; later questions about it open nothing

  // Opens the file for reading; the size told first stays the entry's size.
  void open() {
    // libzip asks for the size and later opens the source; the second call finds the file from the
    // first and keeps its descriptor.
    if (file) return;
    auto f = TreeFile::open(root, path);
    // When this leaves file empty on the first call, size becomes 0 and the entry is written
    // without content instead of failing the workbook.
    if (f && f->size() <= kMaxFilePicture) file.emplace(std::move(*f));
    if (!sized) size = file ? file->size() : 0;
    sized = true;
  }

  // libzip's way into the picture: self is the PictureFile given to zip_source_function, so that
  // object must not move while the archive is open. A negative result reports failure.
  static zip_int64_t callback(void* self, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto& p = *static_cast<PictureFile*>(self);
    switch (cmd) {
      case ZIP_SOURCE_SUPPORTS:
        // Seeking is not offered, so libzip has to read the source from front to back. The -1 ends
        // the argument list.
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
      case ZIP_SOURCE_STAT: {
        if (len < sizeof(zip_stat_t)) return -1;
        // Asked again once the entry is written: answered without opening the file again, so
        // the pictures written so far hold no descriptors.
        if (!p.sized) p.open();
        auto* st = static_cast<zip_stat_t*>(data);
        // Marks every field as unknown first; valid then names the two that are filled in.
        zip_stat_init(st);
        st->size = p.size;
        st->mtime = p.mtime;
        st->valid = ZIP_STAT_SIZE | ZIP_STAT_MTIME;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_OPEN:
        p.open();
        p.done = 0;
        return 0;
      case ZIP_SOURCE_READ: {
        // Exactly the size told: a file that grew since is cut there, one that shrank fails.
        uint64_t want = std::min<uint64_t>(len, p.size - p.done);
        // This test comes before the one for a missing file, so an empty picture ends normally. A
        // missing file with bytes still owed means that opening it again failed.
        if (want == 0) return 0;
        if (!p.file) return -1;
        for (;;) {
          ssize_t n = ::read(p.file->fd(), data, size_t(want));
          if (n < 0 && errno == EINTR) continue;
          // End of file counts as an error here, because want > 0 says that promised bytes are
          // still missing.
          if (n <= 0) return -1;
          p.done += uint64_t(n);
          return n;
        }
      }
      case ZIP_SOURCE_CLOSE:
        // The next open reads the file again from its start.
        p.file.reset();
        return 0;
      case ZIP_SOURCE_ERROR: {
        if (len < 2 * sizeof(int)) return -1;
        int* codes = static_cast<int*>(data);
        // The caller expects two ints, a libzip error code and a system error code; the latter is
        // left at 0.
        codes[0] = ZIP_ER_READ;
        codes[1] = 0;
        return 2 * sizeof(int);
      }
      case ZIP_SOURCE_FREE:
        // Gives up the descriptor only. The PictureFile itself belongs to Package::files.
        p.file.reset();
        return 0;
      default:
        return -1;
    }
  }
};

// Holds the open archive together with everything its entries read from. It has no destructor that
// ends the archive: writeXLSX must call zip_close or zip_discard while this object is still alive.
struct Package {
  zip_t* za = nullptr;
  // Entries carry no time: DOS time 0 on the first DOS date (1980-01-01). libzip stores times as
  // local time, so this is the local instant of that date.
  time_t noTime = [] {
    std::tm tm{};
    // tm_year counts from 1900. The -1 in tm_isdst lets mktime work out whether daylight saving
    // time applied.
    tm.tm_year = 80;
    tm.tm_mon = 0;
    tm.tm_mday = 1;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
  }();
  std::deque<std::string> keep;  // part texts must live until the archive is closed
  Status add(const std::string& name, std::string text) {
    // A deque leaves its existing elements in place when it grows. A vector would move the
    // strings, and the pointers already given to libzip would dangle.
    keep.push_back(std::move(text));
    const std::string& t = keep.back();
    // The final 0 tells libzip not to free the buffer, which stays owned by keep.
    return addSource(name, zip_source_buffer(za, t.data(), t.size(), 0));
  }
  std::deque<PictureFile> files;  // the file pictures' sources, alive until the archive is closed
  Status addFile(const std::string& name, const SheetImage& img) {
    // Without a FileRoot the picture's own folder serves as the root under which the file is
    // opened.
    files.push_back(PictureFile{img.FileRoot.empty() ? fs::path(img.FilePath).parent_path() : fs::path(img.FileRoot),
                                img.FilePath, std::nullopt, 0, 0, noTime});
    return addSource(name, zip_source_function(za, &PictureFile::callback, &files.back()));
  }
  Status addSource(const std::string& name, zip_source_t* src) {
    if (!src) return fail(Error("write workbook: " + name + ": " + zip_strerror(za)));
    // On success the archive takes over src. On failure it is still ours, hence the
    // zip_source_free below. With the overwrite flag, a second entry of the same name replaces the
    // first.
    zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (idx < 0) {
      zip_source_free(src);
      return fail(Error("write workbook: " + name + ": " + zip_strerror(za)));
    }
    // Level 1: the parts are repetitive markup that the fastest level already shrinks well, and
    // the default level costs several times as long on a large sheet.
    if (zip_set_file_compression(za, zip_uint64_t(idx), ZIP_CM_DEFLATE, 1) != 0 ||
        zip_file_set_mtime(za, zip_uint64_t(idx), noTime, 0) != 0)
      return fail(Error("write workbook: " + name + ": " + zip_strerror(za)));
    return ok();
  }
};

std::string contentTypes(const std::vector<XlsxSheet>& sheets) {
  std::string x(kXmlHead);
  x += "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
       "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
       "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
       "<Override PartName=\"/xl/workbook.xml\" "
       "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
       "<Override PartName=\"/xl/styles.xml\" "
       "ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/>";
  bool pictures = false;
  for (size_t k = 1; k <= sheets.size(); k++)
    x += "<Override PartName=\"/xl/worksheets/sheet" + std::to_string(k) +
         ".xml\" ContentType=\"application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>";
  for (size_t k = 1; k <= sheets.size(); k++) {
    // A drawing keeps its sheet's number, so there can be gaps: with pictures on sheet 2 alone
    // there is a drawing2.xml and no drawing1.xml. writePackage skips the same sheets.
    if (sheets[k - 1].Images.empty()) continue;
    pictures = true;
    x += "<Override PartName=\"/xl/drawings/drawing" + std::to_string(k) +
         ".xml\" ContentType=\"application/vnd.openxmlformats-officedocument.drawing+xml\"/>";
  }
  // These three extensions are the ones xlsxImageExt can return; a further format needs a line
  // here as well.
  if (pictures)
    x += "<Default Extension=\"png\" ContentType=\"image/png\"/><Default Extension=\"jpg\" ContentType=\"image/jpeg\"/>"
         "<Default Extension=\"gif\" ContentType=\"image/gif\"/>";
  return x + "</Types>";
}

std::string packageRels() {
  return std::string(kXmlHead) + "<Relationships xmlns=\"" + std::string(kPkgRelNS) +
         "\"><Relationship Id=\"rId1\" "
         "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
         "Target=\"xl/workbook.xml\"/></Relationships>";
}

// names must be in sheet order, because position k gives the rIdk that workbookRels points at
// sheetk.xml.
std::string workbookXML(const std::vector<std::string>& names) {
  std::string x(kXmlHead);
  x += "<workbook xmlns=\"" + std::string(kMainNS) + "\" xmlns:r=\"" + std::string(kRelNS) + "\"><sheets>";
  for (size_t k = 1; k <= names.size(); k++)
    x += "<sheet name=\"" + xmlEscapeText(names[k - 1]) + "\" sheetId=\"" + std::to_string(k) + "\" r:id=\"rId" +
         std::to_string(k) + "\"/>";
  return x + "</sheets></workbook>";
}

std::string workbookRels(size_t count) {
  std::string x(kXmlHead);
  x += "<Relationships xmlns=\"" + std::string(kPkgRelNS) + "\">";
  for (size_t k = 1; k <= count; k++)
    x += "<Relationship Id=\"rId" + std::to_string(k) +
         "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
         "Target=\"worksheets/sheet" + std::to_string(k) + ".xml\"/>";
  x += "<Relationship Id=\"" + std::string(kStyleRelID) +
       "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles\" Target=\"styles.xml\"/>";
  return x + "</Relationships>";
}

// Appends a cell's stored text without building it apart first: the common plain text is copied
// as it is, anything else goes through xmlCellText.
void appendCellText(std::string& x, std::string_view text) {
  // Marks the bytes that can be copied unchanged: ASCII from the space up, without the five markup
  // characters. Control bytes and the bytes of non-ASCII characters stay false. The table is built
  // once, on the first call.
  static const auto plain = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x80; c++) t[c] = true;
    for (unsigned char c : std::string_view("&<>\"'")) t[c] = false;
    return t;
  }();
  // A plain ASCII text has one UTF-16 unit per byte, so its byte count can be held against the
  // unit limit. Longer texts take the slow path, which cuts them if needed.
  if (text.size() <= kMaxCellUnits) {
    bool simple = true;
    for (unsigned char c : text)
      if (!plain[c]) {
        simple = false;
        break;
      }
    if (simple) {
      x.append(text);
      return;
    }
  }
  x += xmlCellText(text);
}

// number is the 1-based row in the sheet and the key into heights. letters is a cache shared by
// all rows of a sheet: it grows to the widest row so far, so each column name is computed once.
void appendRow(std::string& x, int64_t number, const std::vector<std::string>& cells, int style,
               const std::map<int64_t, double>& heights, std::vector<std::string>& letters) {
  // The longest int64_t takes 20 characters, so to_chars cannot run out of room and ec needs no
  // check.
  char r[24];
  auto [end, ec] = std::to_chars(r, r + sizeof r, number);
  std::string_view row(r, size_t(end - r));
  x += "<row r=\"";
  x += row;
  x += '"';
  if (auto it = heights.find(number); it != heights.end() && it->second > 0) {
    x += " ht=\"";
    x += num(it->second);
    x += "\" customHeight=\"1\"";
  }
  x += '>';
  while (letters.size() < cells.size()) letters.push_back(columnLetters(letters.size() + 1));
  // Inline strings keep the text in the cell itself, so the package needs no shared string part,
  // and "007" stays text. xml:space="preserve" keeps leading and trailing spaces.
  std::string_view cellStyle = style ? std::string_view("\" s=\"1\" t=\"inlineStr\"><is><t xml:space=\"preserve\">")
                                     : std::string_view("\" t=\"inlineStr\"><is><t xml:space=\"preserve\">");
  for (size_t j = 0; j < cells.size(); j++) {
    x += "<c r=\"";
    x += letters[j];
    x += row;
    x += cellStyle;
    appendCellText(x, cells[j]);
    x += "</t></is></c>";
  }
  x += "</row>";
}

// The format fixes the order of these elements: sheetViews, cols, sheetData, drawing. Spreadsheet
// programs may reject a sheet that has them in another order.
std::string worksheetXML(const XlsxSheet& s) {
  std::string x(kXmlHead);
  x += "<worksheet xmlns=\"" + std::string(kMainNS) + "\" xmlns:r=\"" + std::string(kRelNS) + "\">";
  if (!s.Header.empty())  // the header row stays in view while scrolling
    x += "<sheetViews><sheetView workbookViewId=\"0\"><pane ySplit=\"1\" topLeftCell=\"A2\" activePane=\"bottomLeft\" "
         "state=\"frozen\"/></sheetView></sheetViews>";
  std::vector<double> widths = sheetColumnWidths(s);
  // A cols element must not be empty, so a sheet without columns gets none.
  if (!widths.empty()) {
    x += "<cols>";
    for (size_t j = 0; j < widths.size(); j++)
      x += "<col min=\"" + std::to_string(j + 1) + "\" max=\"" + std::to_string(j + 1) + "\" width=\"" +
           num(widths[j]) + "\" customWidth=\"1\"/>";
    x += "</cols>";
  }
  // One reservation for the whole sheet: the cell texts plus the markup around each cell.
  size_t estimate = 256;
  for (const auto& r : s.Rows) {
    estimate += 32;
    for (const auto& c : r) estimate += c.size() + 64;
  }
  x.reserve(x.size() + estimate);
  x += "<sheetData>";
  std::vector<std::string> letters;
  int64_t row = 1;
  // A header takes row 1 and pushes the data to row 2; without one the data starts at row 1.
  // RowHeights is looked up by these final numbers.
  if (!s.Header.empty()) appendRow(x, row++, s.Header, 1, s.RowHeights, letters);
  for (const auto& r : s.Rows) appendRow(x, row++, r, 0, s.RowHeights, letters);
  x += "</sheetData>";
  // rId1 is the one relationship that sheetRels writes, and it leads to the sheet's drawing.
  if (!s.Images.empty()) x += "<drawing r:id=\"rId1\"/>";
  return x + "</worksheet>";
}

std::string sheetRels(size_t k) {
  return std::string(kXmlHead) + "<Relationships xmlns=\"" + std::string(kPkgRelNS) +
         "\"><Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/drawing\" "
         "Target=\"../drawings/drawing" + std::to_string(k) + ".xml\"/></Relationships>";
}

// Ties a picture to its media file. drawingXML refers to the id and drawingRels maps it to the
// target, so both must be given the same list.
struct ImageRel {
  std::string id, target;
};

std::string drawingXML(const std::vector<SheetImage>& images, const std::vector<ImageRel>& rels) {
  std::string x(kXmlHead);
  x += "<xdr:wsDr xmlns:xdr=\"http://schemas.openxmlformats.org/drawingml/2006/spreadsheetDrawing\" "
       "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" xmlns:r=\"" + std::string(kRelNS) + "\">";
  std::string ext = std::to_string(kPictureEMU);
  for (size_t k = 0; k < images.size() && k < rels.size(); k++) {
    std::string id = std::to_string(k + 1);
    // Col is already 0-based, while Row is 1-based and is shifted here: Row 2 and Col 3 place the
    // picture at cell D2. Negative results are raised to 0.
    x += "<xdr:oneCellAnchor><xdr:from><xdr:col>" + std::to_string(std::max<int64_t>(images[k].Col, 0)) +
         "</xdr:col><xdr:colOff>0</xdr:colOff><xdr:row>" + std::to_string(std::max<int64_t>(images[k].Row - 1, 0)) +
         "</xdr:row><xdr:rowOff>0</xdr:rowOff></xdr:from><xdr:ext cx=\"" + ext + "\" cy=\"" + ext +
         "\"/><xdr:pic><xdr:nvPicPr><xdr:cNvPr id=\"" + id + "\" name=\"Picture " + id +
         "\"/><xdr:cNvPicPr><a:picLocks noChangeAspect=\"1\"/></xdr:cNvPicPr></xdr:nvPicPr><xdr:blipFill><a:blip r:embed=\"" +
         xmlEscapeText(rels[k].id) +
         "\"/><a:stretch><a:fillRect/></a:stretch></xdr:blipFill><xdr:spPr><a:xfrm><a:off x=\"0\" y=\"0\"/><a:ext cx=\"" +
         ext + "\" cy=\"" + ext +
         "\"/></a:xfrm><a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></xdr:spPr></xdr:pic><xdr:clientData/>"
         "</xdr:oneCellAnchor>";
  }
  return x + "</xdr:wsDr>";
}

std::string drawingRels(const std::vector<ImageRel>& rels) {
  std::string x(kXmlHead);
  x += "<Relationships xmlns=\"" + std::string(kPkgRelNS) + "\">";
  for (const auto& r : rels)
    x += "<Relationship Id=\"" + xmlEscapeText(r.id) +
         "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/image\" Target=\"" +
         xmlEscapeText(r.target) + "\"/>";
  return x + "</Relationships>";
}

Status writePackage(Package& p, const std::vector<XlsxSheet>& sheets) {
  TRY(p.add("[Content_Types].xml", contentTypes(sheets)));
  TRY(p.add("_rels/.rels", packageRels()));
  TRY(p.add("xl/workbook.xml", workbookXML(workbookSheetNames(sheets))));
  TRY(p.add("xl/_rels/workbook.xml.rels", workbookRels(sheets.size())));
  TRY(p.add("xl/styles.xml", std::string(kXmlHead) + std::string(kStyles)));
  // Runs on across sheets because all pictures share the xl/media folder, while the rId numbers
  // start again for each drawing. If sheet 1 has two pictures, the first one on sheet 2 is image3
  // with rId1.
  size_t picture = 0;
  for (size_t k = 1; k <= sheets.size(); k++) {
    const XlsxSheet& s = sheets[k - 1];
    std::string ks = std::to_string(k);
    TRY(p.add("xl/worksheets/sheet" + ks + ".xml", worksheetXML(s)));
    if (s.Images.empty()) continue;
    std::vector<ImageRel> rels;
    for (size_t j = 0; j < s.Images.size(); j++) {
      const SheetImage& img = s.Images[j];
      std::string media = "image" + std::to_string(++picture) + "." + xlsxImageExt(img.Ext);
      // A file path wins over bytes in memory. Such a picture is read while the archive is
      // written, so large files are not all held in memory.
      if (!img.FilePath.empty()) TRY(p.addFile("xl/media/" + media, img));
      else TRY(p.add("xl/media/" + media, std::string(asText(img.Data))));
      rels.push_back({"rId" + std::to_string(j + 1), "../media/" + media});
    }
    TRY(p.add("xl/worksheets/_rels/sheet" + ks + ".xml.rels", sheetRels(k)));
    TRY(p.add("xl/drawings/drawing" + ks + ".xml", drawingXML(s.Images, rels)));
    TRY(p.add("xl/drawings/_rels/drawing" + ks + ".xml.rels", drawingRels(rels)));
  }
  return ok();
}

}  // namespace

// Makes a name Excel accepts. The forbidden characters are ASCII, so replacing them byte by byte
// cannot damage a multi-byte character, and the cut counts code points for the same reason.
std::string sanitizeSheetName(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c == '*' || c == '/' || c == ':' || c == '?' || c == '[' || c == '\\' || c == ']') c = '_';
  out = std::string(firstCodePoints(out, kMaxSheetName));
  return out.empty() ? "Sheet" : out;
}

std::vector<std::string> workbookSheetNames(const std::vector<XlsxSheet>& sheets) {
  std::vector<std::string> names;
  std::set<std::string> used;
  for (size_t k = 0; k < sheets.size(); k++) {
    std::string base = sheets[k].Name.empty() ? "Sheet" + std::to_string(k + 1) : sheets[k].Name;
    // Made valid first, because the cut inside sanitizeSheetName works on code points.
    base = sanitizeSheetName(toValidUtf8(base));
    std::string name = base;
    // Excel treats names that differ in case as the same, so lower-case forms are compared. "Data"
    // and "data" become "Data" and "data (2)". The base is shortened to make room for the suffix,
    // here to 27 code points, and the result is tested again with the next n if it is taken too.
    for (int n = 2; used.count(lowerASCII(name)); n++) {
      std::string suffix = " (" + std::to_string(n) + ")";
      name = std::string(firstCodePoints(base, kMaxSheetName - suffix.size())) + suffix;
    }
    used.insert(lowerASCII(name));
    names.push_back(name);
  }
  return names;
}

std::string xmlEscapeText(std::string_view text) {
  if (text.find_first_of("&<>\"'") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  // One pass over the source, so the "&" of an entity just written is not escaped again.
  for (char c : text) {
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&apos;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string stripInvalidXMLChars(std::string_view text) {
  auto invalidAt = [&](size_t i, size_t* width) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    *width = 1;
    // XML 1.0 allows no control characters below 0x20 except tab, LF and CR, not even as escapes,
    // so they have to be dropped.
    if (b < 0x20) return b != '\t' && b != '\n' && b != '\r';
    // U+FFFE and U+FFFF are EF BF BE and EF BF BF.
    if (b == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
        (static_cast<unsigned char>(text[i + 2]) == 0xBE || static_cast<unsigned char>(text[i + 2]) == 0xBF)) {
      *width = 3;
      return true;
    }
    return false;
  };
  size_t w;
  size_t i = 0;
  for (; i < text.size(); i++)
    if (invalidAt(i, &w)) break;
  // Text with nothing to drop is returned here as a plain copy. Otherwise the part before the
  // first invalid character is kept and the rest is filtered.
  if (i == text.size()) return std::string(text);
  std::string out(text.substr(0, i));
  while (i < text.size()) {
    if (invalidAt(i, &w)) {
      i += w;
    } else {
      out.push_back(text[i]);
      i++;
    }
  }
  return out;
}

std::string xmlCellText(std::string_view text) {
  bool plain = true;
  for (unsigned char c : text)
    if (c < 0x20 || c >= 0x80 || c == '&' || c == '<' || c == '>' || c == '"' || c == '\'') {
      plain = false;
      break;
    }
  if (plain && text.size() <= kMaxCellUnits) return std::string(text);
  // The order of steps matters. Stripping expects valid UTF-8, and the cut comes before escaping
  // so that it counts the characters of the cell and cannot split an entity such as "&amp;".
  std::string t = stripInvalidXMLChars(toValidUtf8(text));
  return xmlEscapeText(firstUnits(t, kMaxCellUnits));
}

// Turns a 1-based column number into letters, where no digit stands for zero; hence the c - 1. For
// 28 the first round gives "B" and leaves 1, the second puts "A" in front: "AB". 0 gives an empty
// string.
std::string columnLetters(uint64_t c) {
  std::string out;
  while (c > 0) {
    uint64_t d = (c - 1) % 26;
    out.insert(out.begin(), char('A' + d));
    c = (c - 1) / 26;
  }
  return out;
}

std::vector<double> sheetColumnWidths(const XlsxSheet& s) {
  size_t n = s.Header.size();
  // Rows may differ in length. n covers the longest of them, so take can index longest without a
  // check.
  for (const auto& r : s.Rows) n = std::max(n, r.size());
  std::vector<size_t> longest(n, 0);
  auto take = [&](const std::vector<std::string>& cells) {
    for (size_t j = 0; j < cells.size(); j++) longest[j] = std::max(longest[j], displayLength(cells[j]));
  };
  take(s.Header);
  for (const auto& r : s.Rows) take(r);
  std::vector<double> widths(n);
  // Two characters of padding, then a range of 8 to 60: a longest text of 3 gives 8, one of 20
  // gives 22, and one of 70 gives 60.
  for (size_t j = 0; j < n; j++) widths[j] = double(std::clamp<size_t>(longest[j] + 2, 8, 60));
  // Columns with pictures are widened to at least 18. A picture outside the columns that have
  // cells is passed over, since it has no width to adjust.
  for (const auto& img : s.Images)
    if (img.Col >= 0 && size_t(img.Col) < n) widths[size_t(img.Col)] = std::max(widths[size_t(img.Col)], 18.0);
  return widths;
}

// Reduces an extension to one that contentTypes declares: " .JPEG" becomes "jpg", and an unknown
// or empty one becomes "png".
std::string xlsxImageExt(std::string_view ext) {
  std::string e = lowerASCII(std::string(trimSpace(ext)));
  if (!e.empty() && e[0] == '.') e.erase(0, 1);
  if (e == "gif" || e == "jpg" || e == "png") return e;
  if (e == "jpeg") return "jpg";
  return "png";
}

Status writeXLSX(const std::string& path, const std::vector<XlsxSheet>& sheetsIn, mode_t mode) {
  std::vector<XlsxSheet> fallback;
  const std::vector<XlsxSheet>* sheets = &sheetsIn;
  // A workbook must have at least one sheet, so an empty list yields a single blank one. fallback
  // lives as long as the function, which keeps the pointer valid.
  if (sheetsIn.empty()) {
    fallback.push_back(XlsxSheet{.Name = "Sheet1"});
    sheets = &fallback;
  }
  // libzip gives its temporary file the mode of the file it replaces, so a narrower mode is set on
  // that file first (created empty when missing, and removed again if the workbook fails).
  bool madeEmpty = false;
  if (mode != 0644) {
    // O_EXCL tells a file created here from one that was there before. Only the former may be
    // removed if the workbook fails.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) madeEmpty = true;
    else fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return fail(Error("write workbook " + path + ": " + std::strerror(errno)));
    // Needed in both cases: the umask can narrow the mode given to open, and open ignores that
    // mode for an existing file.
    int rc = ::fchmod(fd, mode);
    ::close(fd);
    if (rc != 0) {
      if (madeEmpty) ::unlink(path.c_str());
      return fail(Error("write workbook " + path + ": " + std::strerror(errno)));
    }
  }
  auto dropEmpty = [&] {
    if (madeEmpty) ::unlink(path.c_str());
  };
  int err = 0;
  Package p;
  // libzip writes the archive under a temporary name in the same folder and renames it over the
  // target only when it is complete.
  p.za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!p.za) {
    // Without an archive there is nothing for zip_strerror to ask, so the message is made from the
    // bare error code.
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    Error e("write workbook " + path + ": " + zip_error_strerror(&ze));
    zip_error_fini(&ze);
    dropEmpty();
    return fail(e);
  }
  if (auto st = writePackage(p, *sheets); !st) {
    // Frees the archive without writing it, so the file under the target name is left as it was.
    zip_discard(p.za);
    dropEmpty();
    return st;
  }
  // The compressing happens in this call, so a picture file that cannot be read to its promised
  // size shows up here and not in writePackage. A failed close leaves the archive open: its
  // message is taken first, and then it must be discarded.
  if (zip_close(p.za) != 0) {
    Error e("write workbook " + path + ": " + zip_strerror(p.za));
    zip_discard(p.za);
    dropEmpty();
    return fail(e);
  }
  return ok();
}

}  // namespace tovrax::exporter
