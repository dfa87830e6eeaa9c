// The shared index file (--index): its header copies, checkpoint
// information, page numbers and hash slots, set against logs built byte by
// byte; and what it changes in frames, commits, --end and check.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support.h"

namespace {

using fixture::Bytes;

// These must equal the salts the fixture's recovery_options gives. They are spelled out here
// because the expected JSON wants them as decimal numbers and the expected frame rows as hex;
// changing the fixture's salts breaks both.
constexpr uint32_t kSalt1 = 0x2b9e5c01;  // recovery_options'
constexpr uint32_t kSalt2 = 0x6d4a3f10;

// Frames: page 1, page 2 committing 2 pages, page 1, page 3 committing 3.
fixture::Log four_frame_log(int page_size = 1024) {
  // The last commit is frame 4, so an index of four frames agrees with recovery. Page 1 is logged
  // twice, which later cases rely on: frame 1 is superseded by frame 3, and the two entries
  // collide in the hash table.
  fixture::Log log = fixture::new_log(fixture::recovery_options(page_size));
  fixture::add_frame(log, {1, 0}, fixture::row_page(page_size, 1, 1));
  fixture::add_frame(log, {2, 2}, fixture::row_page(page_size, 2, 1));
  fixture::add_frame(log, {1, 0}, fixture::row_page(page_size, 1, 2));
  fixture::add_frame(log, {3, 3}, fixture::row_page(page_size, 3, 1));
  return log;
}

// A backfill of 2 ends exactly on the first commit, so frames 1 and 2 count as copied into the
// database file and frames 3 and 4 do not. Each call builds fresh options, which is how a test
// drops an earlier edit.
fixture::IndexOptions four_frame_index(const fixture::Log& log, bool big_endian = false) {
  fixture::IndexOptions o = fixture::index_for_log(log, 4);
  o.big_endian = big_endian;
  o.backfill = 2;
  return o;
}

// The directory holds both files for as long as a case runs. Tests point `index` at another file
// written there to pair the same log with a different index.
struct Files {
  test::TempDir dir;
  std::string log;
  std::string index;
};

// Fills in the two paths that run() later turns into arguments, so it must come before run(). The
// index is written as given, damaged or not.
void write_files(Files& files, const fixture::Log& log, const Bytes& index) {
  files.log = files.dir.write("log", log.bytes);
  files.index = files.dir.write("log-index", index);
}

// --json goes in right after the program name and the words go last, in the order given. `index`
// is read at call time, so repointing files.index affects the next run.
test::RunResult run(const Files& files, std::vector<std::string> words, bool json = false) {
  std::vector<std::string> args = {"walscope", files.log, "--index=" + files.index};
  if (json) args.insert(args.begin() + 1, "--json");
  args.insert(args.end(), words.begin(), words.end());
  return test::run_in_process(args);
}

// Rebuilds a 32-bit field from its bytes, independent of the host's own byte order. The bytes 02
// 00 00 00 give 2 in little-endian and 0x02000000 in big-endian. Each byte is widened to uint32_t
// first, so a shift by 24 cannot run into a sign bit.
uint32_t index32(const Bytes& bytes, size_t at, bool big_endian) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    uint32_t byte = bytes[at + i];
    v |= big_endian ? byte << (24 - 8 * i) : byte << (8 * i);
  }
  return v;
}

// Compares whole lines, so extra text at either end of a line makes it fail; a plain find() would
// let that through.
bool has_line(const std::string& out, const std::string& line) {
  for (const std::string& l : test::lines_of(out)) {
    if (l == line) return true;
  }
  return false;
}

// The match must sit at the start of the line, so "type" has to be the first key. The closing
// quote keeps a type from matching a longer one that begins the same way. Lines stay in output
// order, which the indexed checks depend on.
std::vector<std::string> lines_of_type(const std::string& out, const std::string& type) {
  std::vector<std::string> found;
  for (const std::string& l : test::lines_of(out)) {
    if (l.find("{\"type\":\"" + type + "\"") == 0) found.push_back(l);
  }
  return found;
}

// One expected JSON text serves both byte orders; just the header checksums are computed per
// order. The text output does differ, because it prints the stored bytes beside each value.
TEST(IndexWord, BothByteOrdersReadTheSameFields) {
  for (bool big_endian : {false, true}) {
    SCOPED_TRACE(big_endian ? "big-endian" : "little-endian");
    fixture::Log log = four_frame_log();
    Bytes index = fixture::index_file(four_frame_index(log, big_endian));
    Files files;
    write_files(files, log, index);
    test::RunResult r = run(files, {"index"}, true);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(test::json_lines_problem(r.out), "");
    // The index repeats the checksums of its last valid frame, so the expected values come from
    // frame 4's own header in the log, at bytes 16 and 20, where they are big-endian whatever
    // order the index uses.
    size_t f4 = fixture::frame_at(1024, 4);
    // The copy's own checksum is its last eight bytes, at 40 and 44 of 48, and is read in the
    // index file's order, unlike the frame checksums and salts.
    std::string copy_fields =
        R"("version":3007000,"change_counter":7,"initialised":1,"big_endian_checksums":0,)"
        R"("page_size":1024,"last_valid_frame":4,"database_pages":3,"frame_checksums":[)" +
        std::to_string(test::be32_at(log.bytes, f4 + 16)) + "," +
        std::to_string(test::be32_at(log.bytes, f4 + 20)) + "],\"salts\":[" +
        std::to_string(kSalt1) + "," + std::to_string(kSalt2) + "],\"checksum\":[" +
        std::to_string(index32(index, 40, big_endian)) + "," +
        std::to_string(index32(index, 44, big_endian)) + R"(],"checksum_ok":true})";
    std::vector<std::string> copies = lines_of_type(r.out, "index_header");
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_EQ(copies[0], R"({"type":"index_header","copy":0,)" + copy_fields);
    EXPECT_EQ(copies[1], R"({"type":"index_header","copy":1,)" + copy_fields);
    // 4294967295 is 0xffffffff, the value of an unused read mark; mark 0 holds 0 instead.
    EXPECT_EQ(
        lines_of_type(r.out, "index_checkpoint"),
        std::vector<std::string>{R"({"type":"index_checkpoint","backfill":2,)"
                                 R"("read_marks":[0,4294967295,4294967295,4294967295,4294967295],)"
                                 R"("locks":[0,0,0,0,0,0,0,0],"attempted":0})"});
    EXPECT_EQ(lines_of_type(r.out, "index_vs_log"),
              std::vector<std::string>{R"({"type":"index_vs_log","same_generation":true,)"
                                       R"("index_last_frame":4,"log_last_frame":4,)"
                                       R"("relation":"same"})"});
    EXPECT_TRUE(lines_of_type(r.out, "index_finding").empty());

    // The text shows each field's bytes as stored and its value read in the
    // file's order.
    test::RunResult text = run(files, {"index"});
    EXPECT_EQ(text.status, 0);
    std::string backfill_bytes = big_endian ? "00 00 00 02" : "02 00 00 00";
    // The page size is a two-byte field, so 1024 is stored as 04 00 or 00 04 and padded with
    // spaces to the width of four bytes.
    std::string page_size_bytes = big_endian ? "04 00      " : "00 04      ";
    EXPECT_TRUE(has_line(text.out, " 060: " + backfill_bytes +
                                       "           2  Backfill: frames copied into the "
                                       "database file"))
        << text.out;
    // Offset 0x3e is 62 = 48 + 14, the page size in the second header copy, so this line also
    // shows that the second copy is printed.
    EXPECT_TRUE(has_line(text.out, " 03e: " + page_size_bytes +
                                       "        1024  Page size (1 means "
                                       "65536)"))
        << text.out;
    // The salts are kept as the log stores them: this line is the same in both passes of the loop,
    // with no swap for a little-endian index.
    EXPECT_TRUE(has_line(text.out, " 020: 2b 9e 5c 01  0x2b9e5c01  Salt-1")) << text.out;
    EXPECT_TRUE(has_line(text.out, "Index header: trusted"));
    EXPECT_TRUE(has_line(text.out, "Header copies: agree"));
    EXPECT_TRUE(has_line(
        text.out, "Generation: the salts match the log header's: this generation of the log"));
    EXPECT_TRUE(has_line(text.out, "Last valid frame: index 4, log 4: same"));
    EXPECT_TRUE(has_line(text.out, "Index findings: none"));
  }
}

// 65536 does not fit in the 16-bit field, so the format stores 1 for it. The JSON reports the
// stored 1, while the comparison with the log uses the real size.
TEST(IndexWord, PageSize65536IsTheFieldOne) {
  fixture::Log log = fixture::new_log(fixture::recovery_options(65536));
  fixture::add_frame(log, {1, 1}, fixture::row_page(65536, 1, 1));
  fixture::IndexOptions o = fixture::index_for_log(log, 1);
  EXPECT_EQ(o.page_size_field, 1u);
  Files files;
  write_files(files, log, fixture::index_file(o));
  test::RunResult r = run(files, {"index"}, true);
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(lines_of_type(r.out, "index_header").size(), 2u);
  EXPECT_NE(lines_of_type(r.out, "index_header")[0].find(R"("page_size":1,)"), std::string::npos);

  // A trusted index of another page size does not belong to the log.
  o.page_size_field = 4096;
  // The options are otherwise unchanged, so the page size is the one thing that differs. It ends
  // the run with status 1, a refusal, rather than status 2, which goes with findings.
  files.index = files.dir.write("other-index", fixture::index_file(o));
  test::RunResult other = run(files, {"index"});
  EXPECT_EQ(other.status, 1);
  EXPECT_EQ(other.err, "walscope: the index file " + files.index +
                           " has page size 4096, the log 65536; it does not belong to this log\n");
}

// Each case damages the index of the four-frame log, or the log.
struct FindingCase {
  const char* name;
  // Receives both the options and the bytes already built from them. A change to the options has
  // no effect until the case assigns rebuilt(o) to `index`; a change to the bytes leaves the rest
  // of the file as it was.
  void (*damage)(fixture::IndexOptions& o, Bytes& index);
  std::vector<std::string> findings;  // "kind frame" lines, frame 0 for none
};

// Reduces each finding to its kind and frame, so cases need not repeat the detail text. A line
// with "kind":"page-mismatch","frame":3, becomes "page-mismatch 3", and a null frame becomes 0,
// which no real frame uses. Both searches add 8, the length of the key text they skip, so each
// line must hold both keys, with a comma after the frame.
std::vector<std::string> finding_keys(const std::string& out) {
  std::vector<std::string> keys;
  for (const std::string& l : lines_of_type(out, "index_finding")) {
    size_t kind = l.find("\"kind\":\"") + 8;
    size_t frame = l.find("\"frame\":") + 8;
    std::string frame_text = l.substr(frame, l.find(',', frame) - frame);
    keys.push_back(l.substr(kind, l.find('"', kind) - kind) + " " +
                   (frame_text == "null" ? "0" : frame_text));
  }
  return keys;
}

Bytes rebuilt(const fixture::IndexOptions& o) {
  return fixture::index_file(o);
}

TEST(IndexWord, FindingsAgainstTheLog) {
  // Each case expects its one finding and nothing else, so a fault must not set off others. The
  // two short files end after four page numbers (136 + 16 = 152 bytes) and after two (136 + 8 =
  // 144); both are reported at frame 1, the first frame of the block that is cut.
  const FindingCase cases[] = {
      {"torn: the second copy written, the first not yet",
       [](fixture::IndexOptions&, Bytes& index) {
         // Offset 48 + 8 is the change counter of the second copy, raised from 7 to 8. That copy
         // is then sealed again, so the difference between the copies is what gets reported, not a
         // bad checksum.
         fixture::put_index32(index, 48 + 8, 8, false);
         fixture::seal_index_copy(index, 1, false);
       },
       {"copies-differ 0"}},
      {"checksum",
       [](fixture::IndexOptions&, Bytes& index) {
         // The same bit is flipped in both copies, inside the page count at bytes 20 to 23. The
         // copies still agree, which leaves the checksum as the one thing that can fail.
         for (size_t base : {0, 48}) index[base + 21] ^= 1;
       },
       {"header-checksum 0"}},
      {"not initialised",
       [](fixture::IndexOptions& o, Bytes& index) {
         // An index not marked initialised is reported under the same kind as a failed checksum,
         // even though it has been rebuilt.
         o.initialised = 0;
         index = rebuilt(o);
       },
       {"header-checksum 0"}},
      {"another generation",
       [](fixture::IndexOptions& o, Bytes& index) {
         // A single changed bit in the salts is enough to make it another generation. No page or
         // slot findings follow.
         o.salts[3] ^= 1;
         index = rebuilt(o);
       },
       {"other-generation 0"}},
      {"behind",
       [](fixture::IndexOptions& o, Bytes& index) {
         // The page numbers of frames 3 and 4 are still in the options, yet the shorter last valid
         // frame gives just the one finding, for the index as a whole.
         o.last_valid_frame = 2;
         index = rebuilt(o);
       },
       {"behind 0"}},
      {"ahead: frames the log lost",
       [](fixture::IndexOptions& o, Bytes& index) {
         // The two added pages stand for frames 5 and 6, which the log does not have. The index is
         // complete in itself, so being ahead is the one finding.
         o.last_valid_frame = 6;
         o.pages.push_back(4);
         o.pages.push_back(5);
         index = rebuilt(o);
       },
       {"ahead 0"}},
      {"a page number differs",
       [](fixture::IndexOptions& o, Bytes& index) {
         // pages[k - 1] belongs to frame k, so this is frame 3, whose real page is 1. The rebuild
         // also hashes the frame under page 9, so no hash-slot finding joins the mismatch, as it
         // would if just the stored number were patched.
         o.pages[2] = 9;
         index = rebuilt(o);
       },
       {"page-mismatch 3"}},
      // Page 1 starts at slot 383 (1 x 383); frame 3's entry probed on to 384.
      {"a hash slot missing",
       [](fixture::IndexOptions&, Bytes& index) {
         // A slot is two bytes and zero means empty. The probe for page 1 finds frame 1 at slot
         // 383, then stops at the emptied 384 without meeting frame 3.
         index[fixture::index_slot_offset(0, 384)] = 0;
         index[fixture::index_slot_offset(0, 384) + 1] = 0;
       },
       {"hash-slot 3"}},
      {"a short file: no hash table",
       [](fixture::IndexOptions&, Bytes& index) { index.resize(136 + 4 * 4); },
       {"short-file 1"}},
      {"past the page numbers",
       [](fixture::IndexOptions&, Bytes& index) { index.resize(136 + 8); },
       {"short-file 1"}},
  };
  for (const FindingCase& c : cases) {
    SCOPED_TRACE(c.name);
    fixture::Log log = four_frame_log();
    fixture::IndexOptions o = four_frame_index(log);
    // The index is built before the damage so that a case can edit finished bytes; log and options
    // are made anew each time, so no damage carries over to the next case.
    Bytes index = fixture::index_file(o);
    c.damage(o, index);
    Files files;
    write_files(files, log, index);
    test::RunResult r = run(files, {"index"}, true);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(test::json_lines_problem(r.out), "");
    EXPECT_EQ(finding_keys(r.out), c.findings) << r.out;
  }
}

TEST(IndexWord, FindingTexts) {
  fixture::Log log = four_frame_log();
  fixture::IndexOptions o = four_frame_index(log);
  o.pages[2] = 9;
  Files files;
  write_files(files, log, fixture::index_file(o));
  test::RunResult r = run(files, {"index"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(has_line(r.out,
                       "index: page-mismatch at frame 3: the index gives page 9, the frame header "
                       "page 1"))
      << r.out;

  // Starting again from fresh options removes the page 9 edit above, leaving the last valid frame
  // as the sole difference.
  o = four_frame_index(log);
  o.last_valid_frame = 2;
  files.index = files.dir.write("behind", fixture::index_file(o));
  r = run(files, {"index"});
  EXPECT_TRUE(has_line(r.out,
                       "Last valid frame: index 2, log 4: behind (the log holds commits the index "
                       "never saw)"));
  EXPECT_TRUE(has_line(r.out,
                       "index: behind: the index's last valid frame is 2, recovery's 4: the log "
                       "holds commits the index never saw"));

  Bytes torn = fixture::index_file(four_frame_index(log));
  // The second copy is not sealed again here, so its checksum no longer fits either, but the
  // differing copies are the reason given. An untrusted header also stops the comparison with the
  // log.
  torn[48 + 8] ^= 1;
  files.index = files.dir.write("torn", torn);
  r = run(files, {"index"});
  EXPECT_TRUE(has_line(r.out, "Header copies: differ"));
  EXPECT_TRUE(has_line(r.out, "Index header: not trusted (the copies differ)")) << r.out;
  EXPECT_TRUE(has_line(r.out, "Against the log: not compared, the header is not trusted"));
}

// After a checkpoint that truncated the log, the index still says what it
// knew; there is no log header to set it against.
TEST(IndexWord, ALogTooShortForAHeaderIsNotCompared) {
  fixture::Log log = four_frame_log();
  Bytes index = fixture::index_file(four_frame_index(log));
  Files files;
  // The log is written empty by hand, since write_files would store the four frames the index was
  // built from.
  files.log = files.dir.write("log", {});
  files.index = files.dir.write("log-index", index);
  test::RunResult r = run(files, {"index"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has_line(r.out, "Against the log: not compared, the log is too short for a header"));
  EXPECT_TRUE(has_line(r.out, "Index findings: none"));
  r = run(files, {"index"}, true);
  // In JSON the skipped comparison shows as a missing index_vs_log line, while both header copies
  // are still printed.
  EXPECT_TRUE(lines_of_type(r.out, "index_vs_log").empty());
  EXPECT_EQ(lines_of_type(r.out, "index_header").size(), 2u);

  index[48 + 8] ^= 1;  // torn
  files.index = files.dir.write("torn", index);
  r = run(files, {"check"});
  EXPECT_EQ(r.status, 2);
  // Copies that differ can be found without a log. The verdict "check: clean" does not cover the
  // index; its finding comes on a line after it and is what raises the status to 2.
  EXPECT_EQ(r.out,
            "Pagesize: 1024\nfile too small to be a WAL\ncheck: clean\n"
            "index: copies-differ: the two header copies differ (a writer was interrupted, or "
            "the copy was taken while one wrote)\n");
}

TEST(IndexWord, ReadMarksInUseAndUnused) {
  fixture::Log log = four_frame_log();
  fixture::IndexOptions o = four_frame_index(log);
  o.read_marks[1] = 2;  // at the backfill: holds nothing back
  // The range printed for a mark starts one past the backfill, 2 + 1 = 3, and ends at the mark:
  // 3..4 for mark 2 and 3..3 for mark 4. Mark 3 is left alone to show the unused form.
  o.read_marks[2] = 4;
  o.read_marks[4] = 3;
  Files files;
  write_files(files, log, fixture::index_file(o));
  test::RunResult r = run(files, {"index"});
  EXPECT_EQ(r.status, 0);
  // Read marks start at 0x64, right after the backfill at 0x60, and take four bytes each, so mark
  // 2 is at 0x64 + 8 = 0x6c and mark 3 at 0x70.
  const char* expected[] = {
      "Read mark 0: 0",
      "Read mark 1: 2",
      "Read mark 2: 4: a reader of this snapshot would keep frames 3..4 from being copied and "
      "the log from being restarted",
      "Read mark 3: unused",
      "Read mark 4: 3: a reader of this snapshot would keep frames 3..3 from being copied and "
      "the log from being restarted",
      " 06c: 04 00 00 00           4  Read mark 2",
      " 070: ff ff ff ff   4294967295  Read mark 3",
  };
  for (const char* line : expected) EXPECT_TRUE(has_line(r.out, line)) << line << "\n" << r.out;
  r = run(files, {"index"}, true);
  EXPECT_NE(r.out.find(R"("read_marks":[0,2,4,4294967295,3])"), std::string::npos) << r.out;
}

// 4100 frames of 512 bytes: frames 4063 on lie in block 1, which starts at
// byte 32768 with no fixed part before its page numbers.
fixture::Log long_log() {
  fixture::Log log = fixture::new_log(fixture::recovery_options(512));
  Bytes image(512, 0);
  // Pages cycle through 1 to 50, and each tenth frame commits a database of 51 pages. Frame 4100
  // is therefore a commit, and the whole log is valid. The changing first byte makes neighbouring
  // frames differ.
  for (int k = 1; k <= 4100; ++k) {
    image[0] = static_cast<uint8_t>(k);
    uint32_t page = 1 + static_cast<uint32_t>(k % 50);
    fixture::add_frame(log, {page, k % 10 == 0 ? 51u : 0u}, image);
  }
  return log;
}

TEST(IndexWord, BlockOneIsRead) {
  fixture::Log log = long_log();
  fixture::IndexOptions o = fixture::index_for_log(log, 4100);
  Bytes clean = fixture::index_file(o);
  // Block 0 holds 136 fixed bytes and 4062 page numbers, 136 + 4062 x 4 = 16384, then 8192
  // two-byte slots, another 16384. That makes 32768 bytes, and frames 4063 to 4100 need a second
  // block.
  EXPECT_EQ(clean.size(), 2u * 32768);
  Files files;
  write_files(files, log, clean);
  test::RunResult r = run(files, {"index"}, true);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(finding_keys(r.out).empty());

  // Frame 4070 is the 8th of block 1; frame 4080's page (4080 % 50 + 1 =
  // 31) starts probing at 31 x 383 mod 8192 = 3681, where it is the first
  // of block 1 to sit (no earlier frame of block 1 has page 31 before it,
  // 4080 - 4063 < 50).
  Bytes damaged = clean;
  // Just the stored number is patched; the hash table still files frame 4070 under its real page,
  // 4070 % 50 + 1 = 21. That is why this one edit yields two findings.
  fixture::put_index32(damaged, fixture::index_page_offset(4070), 999, false);
  // The 38 frames of block 1 have 38 different pages, and as 383 is odd they start at different
  // slots modulo 8192. No probe chain runs through slot 3681, so clearing it loses frame 4080
  // alone.
  damaged[fixture::index_slot_offset(1, 3681)] = 0;
  damaged[fixture::index_slot_offset(1, 3681) + 1] = 0;
  files.index = files.dir.write("damaged", damaged);
  r = run(files, {"index"}, true);
  EXPECT_EQ(r.status, 2);
  // Frame 4070's slots are probed under the page the index gives, 999,
  // whose chain does not hold it either.
  EXPECT_EQ(finding_keys(r.out),
            (std::vector<std::string>{"page-mismatch 4070", "hash-slot 4070", "hash-slot 4080"}))
      << r.out;

  // Block 1 missing: what lies past the end is never guessed.
  Bytes short_file(clean.begin(), clean.begin() + 32768);
  // The file ends exactly at the block boundary, so block 0 is still checked in full and the
  // finding names 4063, the first frame of the missing block.
  files.index = files.dir.write("short", short_file);
  r = run(files, {"index"}, true);
  EXPECT_EQ(finding_keys(r.out), std::vector<std::string>{"short-file 4063"});
}

TEST(IndexWord, MismatchesListedUpToTwentyThenCounted) {
  fixture::Log log = long_log();
  fixture::IndexOptions o = fixture::index_for_log(log, 4100);
  // Page 77 is outside the log's 1 to 50, so each of the 25 frames is sure to mismatch. The index
  // is built after the edit, so its slots follow the new numbers and add no findings.
  for (int k = 101; k <= 125; ++k) o.pages[k - 1] = 77;
  Files files;
  write_files(files, log, fixture::index_file(o));
  test::RunResult r = run(files, {"index"}, true);
  std::vector<std::string> expected;
  for (int k = 101; k <= 120; ++k) expected.push_back("page-mismatch " + std::to_string(k));
  // The 21st line counts the rest, 25 - 20 = 5. It belongs to no single frame, so its frame is
  // null and its key ends in 0.
  expected.push_back("page-mismatch 0");
  EXPECT_EQ(finding_keys(r.out), expected);
  EXPECT_NE(r.out.find(R"("detail":"and 5 more frames whose page numbers differ")"),
            std::string::npos);
}

TEST(IndexOption, AFileThatIsNoIndexIsRefused) {
  fixture::Log log = four_frame_log();
  Bytes good = fixture::index_file(four_frame_index(log));
  // The first case is one byte below the minimum length. The second has exactly 136 bytes, so it
  // passes the length check and reaches the version check.
  struct Case {
    const char* name;
    Bytes bytes;
    const char* why;
  } cases[] = {
      {"shorter than 136 bytes", Bytes(good.begin(), good.begin() + 135),
       "135 bytes, shorter than its 136-byte header"},
      {"no version", Bytes(136, 0), "its version is not 3007000 in either byte order"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Files files;
    write_files(files, log, c.bytes);
    // The word is frames, not index: a bad index file stops the run before any output, even for
    // words that print the log.
    test::RunResult r = run(files, {"frames"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "walscope: " + files.index + " is not an index file: " + c.why + "\n");
  }
  test::RunResult missing = test::run_in_process({"walscope", "x", "--index="});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "walscope: --index= needs the path of the index file\n");
}

// A read of the index file that fails is an error, never zeros that look
// like data: the fixed part at start-up, a block of page numbers in index.
size_t failing_read_size = 0;
// Stands in for pread and fails the read whose requested size matches, passing others through.
// Size is the sole test, so a size given to failing_read_size must not also be used by a read that
// has to succeed.
ssize_t failing_index_pread(int fd, void* buffer, size_t size, off_t offset) {
  if (size == failing_read_size) {
    errno = EIO;
    return -1;
  }
  return pread(fd, buffer, size, offset);
}

TEST(IndexOption, AFailedReadEndsTheRun) {
  fixture::Log log = four_frame_log();
  Files files;
  write_files(files, log, fixture::index_file(four_frame_index(log)));
  // Both cases expect this same text, offset included, because the 136-byte fixed part and the
  // 32768-byte block 0 both start at offset 0.
  const std::string error = "walscope: can't read the index file " + files.index +
                            " at offset 0: " + strerror(EIO) + "\n";
  struct Case {
    size_t read_size;
    const char* word;
    const char* out;
  } cases[] = {
      {136, "frames", ""}, {32768, "index", nullptr},  // after the header lines
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    failing_read_size = c.read_size;
    test::RunResult r;
    {
      // The inner braces end the swap's lifetime before the expectations run. failing_read_size
      // has to be set before this point, as the replacement function reads it on each call.
      test::SyscallSwap swap(failing_index_pread, nullptr);
      r = run(files, {c.word, "check"});
    }
    EXPECT_EQ(r.status, 1);
    // The index word has already printed its header lines when the block read fails, so that case
    // has no exact output to compare and relies on the missing "check:" below.
    if (c.out) {
      EXPECT_EQ(r.out, c.out);
    }
    EXPECT_EQ(r.out.find("check:"), std::string::npos) << "the run goes no further";
    EXPECT_EQ(r.err, error);
  }
}

// --index's value as the next argument reads the same file as --index=FILE.
TEST(IndexWord, TheOptionsValueAsTheNextArgument) {
  fixture::Log log = four_frame_log();
  Files files;
  write_files(files, log, fixture::index_file(four_frame_index(log)));
  test::RunResult joined = run(files, {"index"});
  test::RunResult apart =
      test::run_in_process({"walscope", files.log, "--index", files.index, "index"});
  EXPECT_EQ(apart.status, joined.status);
  EXPECT_EQ(apart.err, joined.err);
  EXPECT_EQ(apart.out, joined.out);
  // Equal outputs could also come from two equal failures; finding the backfill line shows that
  // the index was really read.
  EXPECT_NE(apart.out.find("  2  Backfill: frames copied"), std::string::npos) << apart.out;
  // An argument that starts like an option is not taken as the value, so --json here leaves
  // --index without one.
  test::RunResult missing = test::run_in_process({"walscope", files.log, "--index", "--json"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "walscope: --index needs a value: --index=...\n");
}

TEST(IndexWord, NeedsTheOption) {
  test::TempDir dir;
  std::string path = dir.write("log", four_frame_log().bytes);
  test::RunResult r = test::run_in_process({"walscope", path, "index"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "walscope: index needs --index=FILE, the index file beside the log\n");
}

const std::string kColumnsInDb =
    "  Frame       Page    DB size      Salt-1  State        Reason              in-db\n";

// In a marked row the state is padded to 11 columns and an empty reason to 18, so that "yes" falls
// under in-db. An unmarked row stops after the state, with no trailing spaces. The salt is fixed
// to kSalt1, and the longest row fits well within 160 bytes.
std::string in_db_row(int frame, int page, int db_size, const char* state, bool yes) {
  char line[160];
  if (yes) {
    snprintf(line, sizeof line, "%7d %10d %10d  0x%08x  %-11s  %-18s  yes\n", frame, page, db_size,
             kSalt1, state, "");
  } else {
    snprintf(line, sizeof line, "%7d %10d %10d  0x%08x  %s\n", frame, page, db_size, kSalt1, state);
  }
  return line;
}

TEST(IndexOption, FramesAndCommitsMarkTheBackfill) {
  fixture::Log log = four_frame_log();
  Files files;
  write_files(files, log, fixture::index_file(four_frame_index(log)));
  test::RunResult r = run(files, {"frames"});
  EXPECT_EQ(r.status, 0);
  std::string table = kColumnsInDb + in_db_row(1, 1, 0, "superseded", true) +
                      in_db_row(2, 2, 2, "current", true) + in_db_row(3, 1, 0, "current", false) +
                      in_db_row(4, 3, 3, "current", false);
  // Cutting at "Header:" leaves out whatever is printed after the table, so this comparison covers
  // the frame rows and the lines above them.
  EXPECT_EQ(r.out.substr(0, r.out.find("Header:")),
            "Pagesize: 1024\nAvailable pages: 1..4\n" + table);

  // A transaction is marked when its last frame is within the backfill: 2 is, 4 is not.
  r = run(files, {"commits"});
  EXPECT_EQ(r.out,
            "Pagesize: 1024\nAvailable pages: 1..4\n"
            "  First     Last    DB size    Pages  State        in-db\n"
            "      1        2          2        2  applied      yes\n"
            "      3        4          3        2  applied\n");

  r = run(files, {"frames", "commits"}, true);
  EXPECT_EQ(test::json_lines_problem(r.out), "");
  std::vector<std::string> frames = lines_of_type(r.out, "frame");
  ASSERT_EQ(frames.size(), 4u);
  for (size_t i = 0; i < frames.size(); ++i) {
    // Comparing the end of the line also fixes "backfilled" as the last member. Indexes 0 and 1
    // are frames 1 and 2, the ones within the backfill.
    std::string tail = i < 2 ? R"("backfilled":true})" : R"("backfilled":false})";
    EXPECT_EQ(frames[i].substr(frames[i].size() - tail.size()), tail) << frames[i];
  }
  std::vector<std::string> transactions = lines_of_type(r.out, "transaction");
  ASSERT_EQ(transactions.size(), 2u);
  EXPECT_NE(transactions[0].find(R"("backfilled":true)"), std::string::npos);
  EXPECT_NE(transactions[1].find(R"("backfilled":false)"), std::string::npos);

  // An index of another generation says nothing of this log's frames.
  fixture::IndexOptions other = four_frame_index(log);
  // The backfill in this index is still 2, so frames 1 and 2 would be marked if the salts were not
  // compared first.
  other.salts[0] ^= 0x80;
  files.index = files.dir.write("other", fixture::index_file(other));
  r = run(files, {"frames"}, true);
  for (const std::string& f : lines_of_type(r.out, "frame"))
    EXPECT_NE(f.find(R"("backfilled":false)"), std::string::npos) << f;
}

TEST(IndexOption, EndBelowTheBackfillTakesTheBackfill) {
  fixture::Log log = four_frame_log();
  fixture::IndexOptions o = four_frame_index(log);
  // With a backfill of 4 the database file already holds frames 3 and 4, so it cannot show the
  // state at frame 2. The run goes on with status 0, a warning, and the 4 in the recovery line.
  o.backfill = 4;
  Files files;
  write_files(files, log, fixture::index_file(o));
  test::RunResult r = run(files, {"--end=2", "frames"}, true);
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> summary = lines_of_type(r.out, "recovery");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_NE(summary[0].find(R"("database_newer_than":4})"), std::string::npos) << summary[0];
  EXPECT_EQ(r.err,
            "walscope: the database file holds frames up to 4 (the index's backfill): the state "
            "at 2 is not exact\n");

  // An end equal to the backfill is exact, so the field is null and no warning is printed.
  r = run(files, {"--end=4", "frames"}, true);
  EXPECT_NE(lines_of_type(r.out, "recovery")[0].find(R"("database_newer_than":null})"),
            std::string::npos);
  EXPECT_EQ(r.err, "");
}

TEST(IndexOption, CheckAddsTheIndexFindings) {
  fixture::Log log = four_frame_log();
  fixture::IndexOptions o = four_frame_index(log);
  Files files;
  write_files(files, log, fixture::index_file(o));
  test::RunResult r = run(files, {"check"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Pagesize: 1024\nAvailable pages: 1..4\ncheck: clean\n");

  // This is frame 1, whose real page is 1. The log itself is untouched, so its verdict stays clean
  // and the status of 2 comes from the index finding alone.
  o.pages[0] = 5;
  files.index = files.dir.write("mismatch", fixture::index_file(o));
  r = run(files, {"check"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out,
            "Pagesize: 1024\nAvailable pages: 1..4\ncheck: clean\n"
            "index: page-mismatch at frame 1: the index gives page 5, the frame header page 1\n");
  r = run(files, {"check"}, true);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(
      lines_of_type(r.out, "index_finding"),
      std::vector<std::string>{R"({"type":"index_finding","kind":"page-mismatch","frame":1,)"
                               R"("detail":"the index gives page 5, the frame header page 1"})"});
}

}  // namespace
