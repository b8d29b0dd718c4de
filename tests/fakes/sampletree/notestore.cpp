#include "tests/fakes/sampletree/notestore.h"

#include "tests/fakes/sampletree/phone.h"

namespace tovrax::sampletree {

namespace {

constexpr std::string_view kObject = "\xEF\xBF\xBC";  // where an attachment stands in the text

struct Piece {
  std::string text;
  NoteRun run;
};

// The text of the pieces and their runs, each run as long as its piece in UTF-16 units (the
// sample texts are ASCII apart from the one-unit attachment character).
Bytes bodyOf(std::vector<Piece> pieces) {
  std::string text;
  std::vector<NoteRun> runs;
  for (auto& p : pieces) {
    text += p.text;
    runs.push_back(std::move(p.run));
  }
  return noteBody(text, runs);
}

NoteRun styled(size_t n, uint64_t style) { return std::move(NoteRun(n).style(style)); }

std::string hexLiteral(const Bytes& b) { return "X'" + toHex(b) + "'"; }

}  // namespace

Result<Bytes> noteStoreDatabase() {
  NoteRun link(4);
  link.w.text(9, "https://example.com/tides");
  NoteRun orange(6);
  orange.w.message(10, ProtoWriter().float32(1, 1.0f).float32(2, 0.5f).float32(3, 0.0f));
  std::vector<Bytes> bodies;
  bodies.push_back(bodyOf({{"Shopping\n", styled(9, 0)},
                           {"Milk\n", std::move(NoteRun(5).checklist(103, 1))},
                           {"Eggs\n", std::move(NoteRun(5).checklist(103, 0))},
                           {"First step\n", styled(11, 102)},
                           {"Second step\n", styled(12, 102)},
                           {"Bold", std::move(NoteRun(4).font(1))},
                           {" ", NoteRun(1)},
                           {"link", std::move(link)},
                           {" ", NoteRun(1)},
                           {"orange", std::move(orange)}}));
  bodies.push_back(bodyOf({{"Trip plan\n", styled(10, 0)},
                           {std::string(kObject), std::move(NoteRun(1).attachment(kSampleTableID, "com.apple.notes.table"))}}));
  bodies.push_back(bodyOf({{"Harbour\n", styled(8, 0)},
                           {std::string(kObject), std::move(NoteRun(1).attachment(kSamplePictureID, "public.jpeg"))},
                           {"\nView from the pier", NoteRun(19)}}));
  bodies.push_back(bodyOf({{"Manual\n", styled(7, 0)},
                           {std::string(kObject), std::move(NoteRun(1).attachment(kSamplePdfID, "com.adobe.pdf"))},
                           {"\n", NoteRun(1)}}));
  bodies.push_back(bodyOf({{"just a line", NoteRun(11)}}));
  Bytes table = tableGraph({{{1, "Day"}, {2, "Mon"}, {3, "Tue"}}, {{1, "Place"}, {2, "Harbour"}, {3, "Cliffs & <caves>"}}});

  // One transaction: a commit per statement would cost a disk sync each.
  std::string script = "BEGIN;\n" + std::string(sqlScript("NoteStore"));
  for (size_t i = 0; i < bodies.size(); i++)
    script += "UPDATE ZICNOTEDATA SET ZDATA = " + hexLiteral(bodies[i]) + " WHERE Z_PK = " + std::to_string(i + 1) + ";\n";
  script += "UPDATE ZICCLOUDSYNCINGOBJECT SET ZMERGEABLEDATA1 = " + hexLiteral(table) + " WHERE Z_PK = 11;\n";
  script += "COMMIT;\n";
  return databaseFromSQL(script);
}

}  // namespace tovrax::sampletree
