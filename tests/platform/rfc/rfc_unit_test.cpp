// Pieces of the RFC library that need no peer: structure layout, packing,
// connect strings, service names, internal tables, frame parsing.
#include "connstr.h"
#include "itab.h"
#include "layout.h"
#include "saprfc.h"
#include "wire.h"

#include <cstdio>
#include <thread>
#include <gtest/gtest.h>

#include <cstring>

#include "qvn_socket.h"

using namespace qvn;
using namespace qvn::rfc;
namespace sock = qvn::sock;

namespace {

// The fields take 3+4+1+4+2 = 14 bytes packed. The tests pass their own field count, so a count of
// 4 describes the same structure without C.
RFC_TYPE_ELEMENT kGappy[] = {
    {"A", TYPC_CHAR, 3, 0},  // 0..2
    {"N1", TYPC_INT, 4, 0},  // 4..7 (gap at 3)
    {"B", TYPC_CHAR, 1, 0},  // 8
    {"N2", TYPC_INT, 4, 0},  // 12..15 (gap 9..11)
    {"C", TYPC_CHAR, 2, 0},  // 16..17, size rounded to 20
};

// An offset is the end of the previous field, raised to a multiple of 4 for an int: A ends at 3,
// so N1 starts at 4; B ends at 9, so N2 starts at 12. C ends at 18, and the size goes up to 20.
TEST(Layout, IntsOnFourByteBoundariesAndSizeRoundedUp) {
  StructLayout s;
  std::string err;
  ASSERT_TRUE(computeLayout("GAPPY", kGappy, 5, s, err)) << err;
  std::vector<unsigned> offsets;
  for (const auto& f : s.fields) offsets.push_back(f.offset);
  EXPECT_EQ(offsets, (std::vector<unsigned>{0, 4, 8, 12, 16}));
  EXPECT_EQ(s.packedSize, 14u);
  EXPECT_EQ(s.alignedSize, 20u);
}

// Without an int field nothing asks for alignment, so 3+2 stays 5 and the packed and aligned sizes
// agree.
TEST(Layout, CharOnlyStructureIsNotPadded) {
  RFC_TYPE_ELEMENT e[] = {{"A", TYPC_CHAR, 3, 0}, {"B", TYPC_CHAR, 2, 0}};
  StructLayout s;
  std::string err;
  ASSERT_TRUE(computeLayout("C", e, 2, s, err));
  EXPECT_EQ(s.alignedSize, 5u);
  EXPECT_EQ(s.packedSize, 5u);
}

// An int must have length 4, and a type number outside the supported ones is refused. The same
// check reaches callers through RfcInstallStructure, after which the handle still reads 0.
TEST(Layout, RejectsBadFields) {
  RFC_TYPE_ELEMENT intOf2[] = {{"N", TYPC_INT, 2, 0}};
  RFC_TYPE_ELEMENT otherType[] = {{"X", 4, 2, 0}};
  StructLayout s;
  std::string err;
  EXPECT_FALSE(computeLayout("S", intOf2, 1, s, err));
  EXPECT_FALSE(computeLayout("S", otherType, 1, s, err));
  RFC_TYPEHANDLE h = 0;
  EXPECT_NE(RfcInstallStructure("S", intOf2, 1, &h), RFC_OK);
  EXPECT_EQ(h, 0u);
}

// Installing is idempotent: the handle belongs to the description, not to the call. The name alone
// does not decide it, since GAPPY with four fields gets a handle of its own. Elementary type
// numbers lie below RFC_FIRST_TYPEHANDLE and have no structure behind them.
TEST(Layout, InstallGivesStableHandleAboveElementaryTypes) {
  RFC_TYPEHANDLE h1 = 0, h2 = 0, h3 = 0;
  ASSERT_EQ(RfcInstallStructure("GAPPY", kGappy, 5, &h1), RFC_OK);
  ASSERT_EQ(RfcInstallStructure("GAPPY", kGappy, 5, &h2), RFC_OK);
  ASSERT_EQ(RfcInstallStructure("GAPPY", kGappy, 4, &h3), RFC_OK);
  EXPECT_GE(h1, RFC_FIRST_TYPEHANDLE);
  EXPECT_EQ(h1, h2);  // same description, same handle
  EXPECT_NE(h1, h3);
  ASSERT_NE(findStructure(h1), nullptr);
  EXPECT_EQ(findStructure(h1)->alignedSize, 20u);
  EXPECT_EQ(findStructure(TYPC_INT), nullptr);
  RFC_TYPEHANDLE empty = 0;
  EXPECT_EQ(RfcInstallStructure("EMPTY", nullptr, 0, &empty), RFC_OK);  // a "T" row with no fields
}

TEST(Layout, UnpackPlacesFieldsAndZeroesGaps) {
  StructLayout s;
  std::string err;
  ASSERT_TRUE(computeLayout("GAPPY", kGappy, 5, s, err));
  std::string packed = "abc";
  char n[4];
  wire::putLE32(n, 0x01020304);
  packed.append(n, 4);
  packed += "x";
  wire::putLE32(n, -7);
  packed.append(n, 4);
  packed += "yz";
  ASSERT_EQ(packed.size(), 14u);

  // The row is four bytes longer than the aligned size of 20 and prefilled with 0x55, so a gap or
  // tail byte that unpackRow leaves alone shows up as non-zero.
  char row[24];
  std::memset(row, 0x55, sizeof row);
  unpackRow(s, packed.data(), packed.size(), row, sizeof row);
  EXPECT_EQ(std::string(row, 3), "abc");
  EXPECT_EQ(row[3], 0);
  int v;
  // Copied out with memcpy because a char array gives no guarantee of int alignment.
  std::memcpy(&v, row + 4, 4);
  EXPECT_EQ(v, 0x01020304);
  EXPECT_EQ(row[8], 'x');
  EXPECT_EQ(std::string(row + 9, 3), std::string(3, '\0'));
  std::memcpy(&v, row + 12, 4);
  EXPECT_EQ(v, -7);
  EXPECT_EQ(std::string(row + 16, 2), "yz");
  EXPECT_EQ(std::string(row + 18, 6), std::string(6, '\0'));  // rest of the caller's row

  // Packing is the inverse: it takes the 20 aligned bytes, drops the gaps at 3, 9..11 and 18..19,
  // and gives back the same 14 bytes.
  std::string back;
  packRow(s, row, 20, back);
  EXPECT_EQ(back, packed);
}

TEST(Layout, UnpackStopsAtShortRowsAndShortDestinations) {
  StructLayout s;
  std::string err;
  ASSERT_TRUE(computeLayout("GAPPY", kGappy, 5, s, err));
  char row[6];
  std::memset(row, 0x55, sizeof row);
  std::string packed = "abc\x01\x00\x00\x00xyzzz";
  // A is cut after "ab"; its third byte and the rest of the destination become zero rather than
  // keeping 0x55. The expected string needs its explicit length because it contains NULs.
  unpackRow(s, packed.data(), 2, row, sizeof row);  // only two packed bytes
  EXPECT_EQ(std::string(row, 6), std::string("ab\0\0\0\0", 6));
  unpackRow(s, packed.data(), packed.size(), row, sizeof row);  // destination too short for N1
  EXPECT_EQ(std::string(row, 4), std::string("abc\0", 4));
}

// Rows are converted a run of adjacent fields at a time: for every length of
// packed row and of destination, the bytes equal those of the conversion
// field by field.
TEST(Layout, RunsConvertLikeFieldByField) {
  // Here A, N1, N2, the empty B and C touch one another at 0..13 and form one run; N3 is moved
  // from 14 to 16 and starts the second. In kGappy the gaps at 3 and 9..11 split the fields into
  // A, N1+B and N2+C, three runs.
  RFC_TYPE_ELEMENT adjacent[] = {
      {"A", TYPC_CHAR, 4, 0}, {"N1", TYPC_INT, 4, 0}, {"N2", TYPC_INT, 4, 0},
      {"B", TYPC_CHAR, 0, 0}, {"C", TYPC_CHAR, 2, 0}, {"N3", TYPC_INT, 4, 0},
  };
  struct Case {
    RFC_TYPE_ELEMENT* elements;
    unsigned count;
    size_t runs;
  };
  for (const Case& c : {Case{kGappy, 5, 3}, Case{adjacent, 6, 2}}) {
    StructLayout runs;
    std::string err;
    ASSERT_TRUE(computeLayout("S", c.elements, c.count, runs, err)) << err;
    EXPECT_EQ(runs.runs.size(), c.runs);
    // A copy with the same fields but no runs makes unpackRow convert field by field, which gives
    // the reference result.
    StructLayout fields = runs;
    fields.runs.clear();
    std::string packed;
    // The packed bytes are all different, 'a' to 'n' for kGappy and 'a' to 'r' for the other, so a
    // byte put in the wrong place cannot go unnoticed.
    for (unsigned i = 0; i < runs.packedSize; ++i) packed.push_back(static_cast<char>('a' + i));
    for (size_t plen = 0; plen <= packed.size(); ++plen) {
      // Lengths past the aligned size are included, so the tail behind the structure is compared
      // too.
      for (size_t dlen = 0; dlen <= runs.alignedSize + 4; ++dlen) {
        // The two fills differ on purpose: a byte that both conversions left unwritten would be
        // 0x55 in one and 0x66 in the other. Equality therefore also proves that the whole
        // destination is written.
        std::string a(dlen, '\x55'), b(dlen, '\x66');
        unpackRow(runs, packed.data(), plen, a.data(), dlen);
        unpackRow(fields, packed.data(), plen, b.data(), dlen);
        ASSERT_EQ(a, b) << "plen " << plen << " dlen " << dlen;
      }
    }
  }
}

// One connect string with its outcome. The map holds just the keys worth checking, not the full
// parse result; it is empty for strings that must be refused.
struct ConnCase {
  const char* text;
  bool ok;
  std::map<std::string, std::string> expect;
};

TEST(ConnectString, ParsesTheFormsCallersBuild) {
  // Values may be quoted or bare, and a lower-case key is found under its upper-case name. A quote
  // followed by more text belongs to the value, so PASSWD="a"b" yields a"b. An unclosed quote, a
  // key without '=' and an empty key are errors.
  const ConnCase cases[] = {
      {R"(TYPE="3" CLIENT="001" USER="DEMO" PASSWD="pw" TOUPPER="0" LANG="E" SYSNR="07" ASHOST="h1" GWHOST="g1" GWSERV="3307" TRACE="0")",
       true,
       {{"TYPE", "3"},
        {"CLIENT", "001"},
        {"PASSWD", "pw"},
        {"SYSNR", "07"},
        {"GWSERV", "3307"},
        {"TRACE", "0"}}},
      {"TYPE=A ASHOST=host SYSNR=00 client=001",
       true,
       {{"TYPE", "A"}, {"ASHOST", "host"}, {"CLIENT", "001"}}},
      {R"(MSHOST="ms" MSSERV="sapmsDEV" R3NAME="/H/rt/S/3299/H/DEV" GROUP="PUBLIC SPACE")",
       true,
       {{"R3NAME", "/H/rt/S/3299/H/DEV"}, {"GROUP", "PUBLIC SPACE"}}},
      {R"(PASSWD="a"b" USER="X")", true, {{"PASSWD", "a\"b"}, {"USER", "X"}}},
      {R"(PASSWD="" USER="X")", true, {{"PASSWD", ""}}},
      {R"(USER="X)", false, {}},
      {"USER", false, {}},
      {"=x", false, {}},
  };
  for (const auto& c : cases) {
    ConnectParams p;
    std::string err;
    EXPECT_EQ(parseConnectString(c.text, p, err), c.ok) << c.text << " " << err;
    for (const auto& [k, v] : c.expect) EXPECT_EQ(p.get(k, "<none>"), v) << c.text << " key " << k;
  }
}

// Error texts can end up in logs, so the parser may name the key it failed on but must not quote
// what follows it.
TEST(ConnectString, ErrorNamesTheKeyButNotTheValue) {
  ConnectParams p;
  std::string err;
  ASSERT_FALSE(parseConnectString(R"(USER="X" PASSWD="secret)", p, err));
  EXPECT_NE(err.find("PASSWD"), std::string::npos);
  EXPECT_EQ(err.find("secret"), std::string::npos);
}

// A gateway name carries its system number, added to 3300: sapgw07 gives 3307. Numbers outside
// 1..65535, unknown names and an empty name give -1, never a usable port.
TEST(ServicePort, NumbersSapNamesAndUnknown) {
  EXPECT_EQ(servicePort("3301"), 3301);
  EXPECT_EQ(servicePort("sapgw07"), 3307);
  EXPECT_EQ(servicePort("sapmsDEV"), 3600);
  EXPECT_EQ(servicePort("0"), -1);
  EXPECT_EQ(servicePort("99999"), -1);
  EXPECT_EQ(servicePort("nosuchservice"), -1);
  EXPECT_EQ(servicePort(""), -1);
}

// The route keeps its closing "/H/", so route and system name joined give the input again. The
// second call reuses both strings and shows that an old route is cleared when the name has none.
TEST(ServicePort, SplitsRouteStringFromSystemName) {
  std::string route, sys;
  splitR3Name("/H/router/S/3299/H/DEV", route, sys);
  EXPECT_EQ(route, "/H/router/S/3299/H/");
  EXPECT_EQ(sys, "DEV");
  splitR3Name("DEV", route, sys);
  EXPECT_EQ(route, "");
  EXPECT_EQ(sys, "DEV");
}

// Rows are counted from 1, so row 0 and the row after the last are refused. The row width of 5
// given to ItCreate decides how much is copied, whatever the length of the source.
TEST(InternalTable, AppendPutCopyFreeDelete) {
  ITAB_H t = ItCreate("T", 5, 0, 0);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(ItFill(t), 0u);
  char* r1 = static_cast<char*>(ItAppLine(t));
  ASSERT_NE(r1, nullptr);
  EXPECT_EQ(std::string(r1, 5), std::string(5, '\0'));
  ASSERT_NE(ItAppLine(t), nullptr);
  const char src[] = "hello world";  // longer than the row: 5 bytes taken
  EXPECT_EQ(ItPutLine(t, 2, src), 0);
  EXPECT_NE(ItPutLine(t, 3, src), 0);
  // One byte wider than a row and zeroed, so the five copied bytes end in a NUL and can be
  // compared as a C string.
  char out[6] = {};
  EXPECT_EQ(ItCpyLine(t, 2, out), 0);
  EXPECT_STREQ(out, "hello");
  EXPECT_NE(ItCpyLine(t, 0, out), 0);
  EXPECT_NE(ItCpyLine(t, 3, out), 0);
  // The new row goes in front of row 1 and the others move up by one: "hello" was row 2 and is now
  // row 3.
  char* ins = static_cast<char*>(ItInsLine(t, 1));
  ASSERT_NE(ins, nullptr);
  std::memcpy(ins, "first", 5);
  EXPECT_EQ(ItFill(t), 3u);
  EXPECT_EQ(std::string(static_cast<char*>(ItGetLine(t, 1)), 5), "first");
  EXPECT_EQ(std::string(static_cast<char*>(ItGetLine(t, 3)), 5), "hello");
  // ItFree drops the rows but leaves the table usable; ItDelete ends the table itself, and the
  // handle must not be used after it.
  EXPECT_EQ(ItFree(t), 0);
  EXPECT_EQ(ItFill(t), 0u);
  EXPECT_EQ(ItDelete(t), 0);
  EXPECT_EQ(ItFill(nullptr), 0u);
  EXPECT_EQ(ItAppLine(nullptr), nullptr);
}

TEST(InternalTable, ManyRowsInOneBlockKeepTheirBytesThroughGrowthAndInsertion) {
  ITAB_H t = ItCreate("T", 7, 0, 0);
  char row[8];
  for (unsigned i = 1; i <= 1000; ++i) {
    ASSERT_NE(ItAppLine(t), nullptr);
    // "r" and six digits fill the row width of 7 exactly, so a row tells its own number and any
    // shift of the storage becomes visible.
    std::snprintf(row, sizeof row, "r%06u", i);
    ASSERT_EQ(ItPutLine(t, i, row), 0);
  }
  // Row 499 keeps its place, old row 500 becomes 501 and old row 1000 becomes 1001. The new row
  // must read as zeros although its place held another row's bytes before.
  char* ins = static_cast<char*>(ItInsLine(t, 500));
  ASSERT_NE(ins, nullptr);
  EXPECT_EQ(std::string(ins, 7), std::string(7, '\0'));
  ASSERT_EQ(ItFill(t), 1001u);
  char out[8] = {};
  ASSERT_EQ(ItCpyLine(t, 499, out), 0);
  EXPECT_STREQ(out, "r000499");
  ASSERT_EQ(ItCpyLine(t, 501, out), 0);
  EXPECT_STREQ(out, "r000500");
  ASSERT_EQ(ItCpyLine(t, 1001, out), 0);
  EXPECT_STREQ(out, "r001000");
  EXPECT_NE(ItCpyLine(t, 1002, out), 0);
  EXPECT_EQ(ItFree(t), 0);
  EXPECT_EQ(ItFill(t), 0u);
  EXPECT_EQ(ItGetLine(t, 1), nullptr);
  ASSERT_NE(ItAppLine(t), nullptr) << "a freed table takes rows again";
  EXPECT_EQ(ItFill(t), 1u);
  ItDelete(t);
}

// throwAtRow makes ItCpyLine throw at that row, counted from 1, in place of returning a code. Row
// 1 still copies normally, so the mark affects the chosen row and not the whole table.
TEST(InternalTable, CopyOfMarkedRowRaisesLibraryException) {
  ITAB_H t = ItCreate("T", 4, 0, 0);
  ItAppLine(t);
  ItAppLine(t);
  t->throwAtRow = 2;
  char out[4];
  EXPECT_EQ(ItCpyLine(t, 1, out), 0);
  EXPECT_THROW(ItCpyLine(t, 2, out), RfcLibraryException);
  ItDelete(t);
}

TEST(Wire, ReaderRefusesReadsPastTheEnd) {
  wire::Writer w;
  w.u32(5).str("abc");
  std::string d = w.take();
  // One byte short: the number is still complete, but the string's last character is missing. The
  // reader returns an empty string, not a partial one, and ok() turns false.
  wire::Reader r(std::string_view(d).substr(0, d.size() - 1));
  EXPECT_EQ(r.u32(), 5u);
  EXPECT_EQ(r.str(), "");
  EXPECT_FALSE(r.ok());
  // Read as little-endian this is a count of 2147483647 with no bytes behind it. The reader
  // answers 0, so a caller cannot be led to reserve room for entries that are not there.
  const std::string hugeCount("\xff\xff\xff\x7f", 4);
  wire::Reader huge(hugeCount);
  EXPECT_EQ(huge.count(1), 0u);
  EXPECT_FALSE(huge.ok());
}

TEST(Wire, FramesRoundTripAndGarbageIsRecognised) {
  int sv[2];
  ASSERT_TRUE(sock::socketPair(sv));
  wire::setNonBlocking(sv[0]);
  wire::setNonBlocking(sv[1]);
  ASSERT_EQ(wire::writeFrame(sv[0], wire::Msg::Call, "payload", wire::deadlineIn(5)),
            wire::IoResult::Ok);
  wire::Frame f;
  ASSERT_EQ(wire::readFrame(sv[1], f, wire::deadlineIn(5)), wire::IoResult::Ok);
  EXPECT_EQ(f.type, wire::Msg::Call);
  EXPECT_EQ(f.payload, "payload");

  // The frame's buffer serves the next frames: a larger one, then a smaller.
  const std::string big(300000, 'b');
  // Writing runs in its own thread because 300000 bytes may not fit in the socket buffer; in a
  // single thread the write would wait for a reader that has not started.
  std::thread writer([&] {
    wire::writeFrame(sv[0], wire::Msg::CallReply, big, wire::deadlineIn(5));
    wire::writeFrame(sv[0], wire::Msg::Reply, "small", wire::deadlineIn(5));
    wire::writeFrame(sv[0], wire::Msg::Close, "", wire::deadlineIn(5));
  });
  ASSERT_EQ(wire::readFrame(sv[1], f, wire::deadlineIn(5)), wire::IoResult::Ok);
  // Compared inside EXPECT_TRUE so that a failure does not print 300000 characters.
  EXPECT_TRUE(f.payload == big);
  ASSERT_EQ(wire::readFrame(sv[1], f, wire::deadlineIn(5)), wire::IoResult::Ok);
  EXPECT_EQ(f.type, wire::Msg::Reply);
  EXPECT_EQ(f.payload, "small");
  ASSERT_EQ(wire::readFrame(sv[1], f, wire::deadlineIn(5)), wire::IoResult::Ok);
  EXPECT_EQ(f.type, wire::Msg::Close);
  EXPECT_TRUE(f.payload.empty());
  writer.join();

  // The text is longer than the 12-byte header but does not start with the magic number, so it is
  // recognised at the header. The terminating NUL is not sent.
  const char junk[] = "GET / HTTP/1.0\r\n\r\n";
  ASSERT_EQ(sock::sendSome(sv[0], junk, sizeof junk - 1, 0), static_cast<long>(sizeof junk - 1));
  EXPECT_EQ(wire::readFrame(sv[1], f, wire::deadlineIn(5)), wire::IoResult::Garbage);
  sock::closeSocket(sv[0]);
  sock::closeSocket(sv[1]);

  // A header that promises more than arrives before the peer closes.
  ASSERT_TRUE(sock::socketPair(sv));
  wire::setNonBlocking(sv[1]);
  wire::Writer h;
  h.u32(wire::kMagic).u16(wire::kVersion).u16(3).u32(100);
  std::string hdr = h.take() + "short";
  ASSERT_EQ(sock::sendSome(sv[0], hdr.data(), hdr.size(), 0), static_cast<long>(hdr.size()));
  sock::closeSocket(sv[0]);
  // Five of the 100 promised bytes arrive before the end of the stream, which is a broken frame.
  // The next read meets the end before any byte of a frame, and that counts as an orderly close.
  EXPECT_EQ(wire::readFrame(sv[1], f, wire::deadlineIn(5)), wire::IoResult::Garbage);
  EXPECT_EQ(wire::readFrame(sv[1], f, wire::deadlineIn(5)), wire::IoResult::Closed);
  sock::closeSocket(sv[1]);
}

TEST(Wire, OversizedFrameIsGarbage) {
  int sv[2];
  ASSERT_TRUE(sock::socketPair(sv));
  wire::setNonBlocking(sv[1]);
  wire::Writer h;
  // Just the header is sent and the peer stays open, so the length must be judged before waiting
  // for the payload; otherwise the result would be Timeout.
  h.u32(wire::kMagic).u16(wire::kVersion).u16(3).u32(wire::kMaxPayload + 1);
  std::string hdr = h.take();
  ASSERT_EQ(sock::sendSome(sv[0], hdr.data(), hdr.size(), 0), static_cast<long>(hdr.size()));
  wire::Frame f;
  EXPECT_EQ(wire::readFrame(sv[1], f, wire::deadlineIn(5)), wire::IoResult::Garbage);
  sock::closeSocket(sv[0]);
  sock::closeSocket(sv[1]);
}

// A message larger than one frame goes out in pieces and arrives whole; the
// frames around it are untouched. (The piece size is small here; on a
// connection it is the frame limit.)
TEST(Wire, LargeMessageTravelsInPieces) {
  int sv[2];
  ASSERT_TRUE(sock::socketPair(sv));
  wire::setNonBlocking(sv[0]);
  wire::setNonBlocking(sv[1]);
  // The size is no multiple of the piece size, so the message needs 16 pieces and the last one is
  // shorter.
  std::string big(1000003, '\0');
  // i * 7 alone repeats after 256 bytes. Adding the number of the 4096-byte block makes blocks
  // differ from one another, so swapped, lost or doubled pieces change the content.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  std::thread writer([&] {
    EXPECT_EQ(wire::writeFrame(sv[0], wire::Msg::Reply, "before", wire::deadlineIn(5)),
              wire::IoResult::Ok);
    EXPECT_EQ(wire::writeFrame(sv[0], wire::Msg::CallReply, big, wire::deadlineIn(5), 65536),
              wire::IoResult::Ok);
    EXPECT_EQ(wire::writeFrame(sv[0], wire::Msg::Reply, "after", wire::deadlineIn(5)),
              wire::IoResult::Ok);
  });
  wire::Frame f;
  ASSERT_EQ(wire::readFrame(sv[1], f, wire::deadlineIn(5)), wire::IoResult::Ok);
  EXPECT_EQ(f.payload, "before");
  ASSERT_EQ(wire::readFrame(sv[1], f, wire::deadlineIn(5), -1, 5), wire::IoResult::Ok);
  EXPECT_EQ(f.type, wire::Msg::CallReply);
  // The announced size is that of the whole message, which the pieces carry along, not the length
  // of one piece.
  EXPECT_EQ(f.announced, big.size());
  EXPECT_TRUE(f.payload == big);
  ASSERT_EQ(wire::readFrame(sv[1], f, wire::deadlineIn(5)), wire::IoResult::Ok);
  EXPECT_EQ(f.type, wire::Msg::Reply);
  EXPECT_EQ(f.payload, "after");
  writer.join();
  sock::closeSocket(sv[0]);
  sock::closeSocket(sv[1]);
}

// A message given in parts arrives as their concatenation, as one frame or
// in pieces whose bounds fall anywhere in the parts (empty parts included).
TEST(Wire, MessageInPartsArrivesWhole) {
  // Together the parts have 4+70001+0+130000+4 = 200009 bytes. They are passed as views, so the
  // strings must live until the writer has finished.
  std::string a(70001, '\0'), b, c(130000, '\0');
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<char>(i * 3);
  for (size_t i = 0; i < c.size(); ++i) c[i] = static_cast<char>(i / 5 + 1);
  const std::string_view parts[] = {"head", a, b, c, "tail"};
  const std::string whole = "head" + a + b + c + "tail";
  // The frame limit sends one frame, 65536 gives 4 pieces and 4099 gives 49. Already the first
  // piece of the smaller limits runs from "head" into the next part.
  for (size_t pieceLimit : {size_t{wire::kMaxPayload}, size_t{65536}, size_t{4099}}) {
    SCOPED_TRACE(pieceLimit);
    int sv[2];
    ASSERT_TRUE(sock::socketPair(sv));
    wire::setNonBlocking(sv[0]);
    wire::setNonBlocking(sv[1]);
    std::thread writer([&] {
      EXPECT_EQ(wire::writeFrameParts(sv[0], wire::Msg::CallReply, parts, wire::deadlineIn(5),
                                      pieceLimit),
                wire::IoResult::Ok);
    });
    wire::Frame f;
    // The result is kept and checked after the join: a failing ASSERT returns from the test, and
    // destroying a thread that is still joinable would end the whole program.
    const wire::IoResult read = wire::readFrame(sv[1], f, wire::deadlineIn(5), -1, 5);
    writer.join();
    ASSERT_EQ(read, wire::IoResult::Ok);
    EXPECT_EQ(f.type, wire::Msg::CallReply);
    EXPECT_TRUE(f.payload == whole);
    sock::closeSocket(sv[0]);
    sock::closeSocket(sv[1]);
  }
}

// A message up to the frame limit is one frame, byte for byte as it always
// was: peers that never send large messages see no change.
TEST(Wire, SmallMessageIsOneFrame) {
  int sv[2];
  ASSERT_TRUE(sock::socketPair(sv));
  ASSERT_EQ(wire::writeFrame(sv[0], wire::Msg::Call, "abc", wire::deadlineIn(5)),
            wire::IoResult::Ok);
  char got[64];
  // Reads the raw socket, not through readFrame, so that the bytes themselves are pinned and not
  // merely what the two sides agree on.
  long n = sock::recvSome(sv[1], got, sizeof got, 0);
  // The header is the magic number, version 1, type 3 and length 3, all little-endian, 12 bytes
  // before "abc". The literal is split because "\x00abc" would be read as one hex escape, and the
  // length 15 keeps the NULs.
  EXPECT_EQ(std::string(got, n > 0 ? static_cast<size_t>(n) : 0),
            std::string("QVNR\x01\x00\x03\x00\x03\x00\x00\x00"
                        "abc",
                        15));
  sock::closeSocket(sv[0]);
  sock::closeSocket(sv[1]);
}

// Builds a frame by hand with any type number, so the tests can send what writeFrame would not
// produce.
std::string frameBytes(uint16_t type, std::string_view payload) {
  wire::Writer w;
  w.u32(wire::kMagic).u16(wire::kVersion).u16(type).u32(static_cast<uint32_t>(payload.size()));
  w.raw(payload.data(), payload.size());
  return w.take();
}
// The payload of a piece starts with 10 bytes of its own, the type of the whole message and its
// total length, followed by the piece's share. With "abc" the payload is 13 bytes and the frame
// 25.
std::string pieceBytes(uint16_t inner, uint64_t total, std::string_view bytes) {
  wire::Writer w;
  w.u16(inner).u64(total).raw(bytes.data(), bytes.size());
  return frameBytes(static_cast<uint16_t>(wire::Msg::Piece), w.data());
}

// Pieces that do not add up are garbage; a message too large to hold, or
// larger than the reader's limit, is refused before its bytes are read,
// telling its size.
TEST(Wire, PiecesThatDoNotAddUpAreRefused) {
  constexpr uint16_t kCallReply = 4;
  struct Case {
    const char* what;
    std::string bytes;
    wire::IoResult expected;
    // Without a value the case runs unlimited; the cases ending in a number set the reader's
    // limit.
    uint64_t limit = UINT64_MAX;
  };
  // The order of the checks shows in the results. The cases for memory and for the limit with
  // pieces send one piece and then close, so a reader that waited for the rest would report
  // Garbage. The limit itself is still allowed: 6 bytes pass with 6 and are refused with 5.
  const Case cases[] = {
      {"whole", pieceBytes(kCallReply, 6, "abc") + pieceBytes(kCallReply, 6, "def"),
       wire::IoResult::Ok},
      {"more bytes than announced",
       pieceBytes(kCallReply, 4, "abc") + pieceBytes(kCallReply, 4, "de"), wire::IoResult::Garbage},
      {"another frame between pieces",
       pieceBytes(kCallReply, 6, "abc") + frameBytes(kCallReply, "def"), wire::IoResult::Garbage},
      {"type changes", pieceBytes(kCallReply, 6, "abc") + pieceBytes(6, 6, "def"),
       wire::IoResult::Garbage},
      {"length changes", pieceBytes(kCallReply, 6, "abc") + pieceBytes(kCallReply, 7, "def"),
       wire::IoResult::Garbage},
      {"a piece of pieces", pieceBytes(11, 6, "abc"), wire::IoResult::Garbage},
      {"unknown type", pieceBytes(99, 6, "abc"), wire::IoResult::Garbage},
      {"empty piece", pieceBytes(kCallReply, 6, "") + pieceBytes(kCallReply, 6, "abcdef"),
       wire::IoResult::Garbage},
      {"no length", frameBytes(11, std::string("\x04\x00", 2)), wire::IoResult::Garbage},
      {"peer gone between pieces", pieceBytes(kCallReply, 6, "abc"), wire::IoResult::Garbage},
      {"larger than memory", pieceBytes(kCallReply, uint64_t{1} << 62, "abc"),
       wire::IoResult::NoMemory},
      {"pieces larger than the limit", pieceBytes(kCallReply, 6, "abc"), wire::IoResult::TooLarge,
       5},
      {"a frame larger than the limit", frameBytes(kCallReply, "abcdef"), wire::IoResult::TooLarge,
       5},
      {"pieces at the limit", pieceBytes(kCallReply, 6, "abc") + pieceBytes(kCallReply, 6, "def"),
       wire::IoResult::Ok, 6},
      {"a frame at the limit", frameBytes(kCallReply, "abcdef"), wire::IoResult::Ok, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int sv[2];
    ASSERT_TRUE(sock::socketPair(sv));
    wire::setNonBlocking(sv[1]);
    // The bytes are sent in one call before anyone reads, which works because they are few enough
    // for the socket buffer.
    ASSERT_EQ(sock::sendSome(sv[0], c.bytes.data(), c.bytes.size(), 0),
              static_cast<long>(c.bytes.size()));
    sock::closeSocket(sv[0]);  // the peer is gone once its bytes are read
    wire::Frame f;
    EXPECT_EQ(wire::readFrame(sv[1], f, wire::deadlineIn(5), -1, -1, c.limit), c.expected);
    if (c.expected == wire::IoResult::Ok) {
      EXPECT_EQ(f.type, wire::Msg::CallReply);
      EXPECT_EQ(f.payload, "abcdef");
    }
    // The refused size is still reported, so a caller can say how large the message would have
    // been.
    if (c.expected == wire::IoResult::NoMemory) {
      EXPECT_EQ(f.announced, uint64_t{1} << 62);
    }
    if (c.expected == wire::IoResult::TooLarge) {
      EXPECT_EQ(f.announced, 6u);
      EXPECT_TRUE(f.payload.empty());
    }
    sock::closeSocket(sv[1]);
  }
}

TEST(Wire, ReadTimesOutAtTheDeadline) {
  int sv[2];
  ASSERT_TRUE(sock::socketPair(sv));
  // A non-blocking socket lets the reader wait under its own deadline and not inside the receive
  // call. The other end stays open and silent, so the outcome is Timeout and not Closed.
  wire::setNonBlocking(sv[1]);
  wire::Frame f;
  auto start = wire::Clock::now();
  EXPECT_EQ(wire::readFrame(sv[1], f, wire::deadlineIn(0.05)), wire::IoResult::Timeout);
  // The bound is far above the 0.05 s deadline, to allow for a busy machine.
  EXPECT_LT(wire::Clock::now() - start, std::chrono::seconds(5));
  sock::closeSocket(sv[0]);
  sock::closeSocket(sv[1]);
}

TEST(Wire, ConnectReachesAListenerAndNamesARefusal) {
  std::string err;
  // Port 0 lets the system choose a free port, which localPort then reads back. Nothing accepts
  // the connection; the system completes it from the listener's queue.
  const int listener = wire::listenTcp("127.0.0.1", 0, err);
  ASSERT_GE(listener, 0) << err;
  const int port = wire::localPort(listener);
  ASSERT_GT(port, 0);
  const int fd = wire::connectTcp("127.0.0.1", port, wire::deadlineIn(5), err);
  EXPECT_GE(fd, 0) << err;
  sock::closeSocket(fd);
  sock::closeSocket(listener);

  // Nobody listens on the port any more.
  EXPECT_EQ(wire::connectTcp("127.0.0.1", port, wire::deadlineIn(5), err), -1);
  // rfind with position 0 tests for a prefix: the text after it comes from the system and may
  // vary. A refusal must not be reported as a timeout.
  EXPECT_EQ(err.rfind("partner '127.0.0.1:" + std::to_string(port) + "' not reached: ", 0), 0u)
      << err;
  EXPECT_EQ(err.find("timeout"), std::string::npos) << err;
  // Port 0 is refused as an argument, with a message that replaces the previous one.
  EXPECT_EQ(wire::connectTcp("127.0.0.1", 0, wire::deadlineIn(5), err), -1);
  EXPECT_EQ(err, "invalid port 0");
}

TEST(Library, PatchLevelAndErrorsWithoutConnection) {
  // The levels start at -1, so a value of 0 or more proves that the call filled them in.
  int rel = 0, pl = -1, pn = -1;
  EXPECT_EQ(RfcGetPatchLevel(&rel, &pl, &pn), 0);
  EXPECT_EQ(rel, 7200);
  EXPECT_GE(pl, 0);
  EXPECT_GE(pn, 0);

  // RfcIsValidHandle returns 0 for a usable handle, so non-zero is the expected answer for these
  // two. Closing or aborting handle 0 must simply return.
  EXPECT_NE(RfcIsValidHandle(0), 0);
  EXPECT_NE(RfcIsValidHandle(123456), 0);
  RfcClose(0);
  RfcAbort(0, nullptr);
  char* exc = const_cast<char*>(" ");
  // A call on an unknown handle fails before any exchange: the exception text stays as the caller
  // set it, and RfcLastError gives the reason although no connection exists.
  EXPECT_EQ(RfcCallReceive(123456, "/X", nullptr, nullptr, nullptr, &exc), RFC_FAILURE);
  EXPECT_STREQ(exc, " ");
  RFC_ERROR_INFO info;
  EXPECT_EQ(RfcLastError(&info), 0);
  EXPECT_STREQ(info.key, "RFC_INVALID_HANDLE");

  RFC_ERROR_INFO_EX ei;
  // The parser's rule holds up to the public interface: the open fails as a program error and the
  // password does not appear in the message.
  EXPECT_EQ(RfcOpenEx(R"(USER="X" PASSWD="secret)", &ei), RFC_HANDLE_NULL);
  EXPECT_STREQ(ei.key, "RFC_ERROR_PROGRAM");
  EXPECT_EQ(std::string(ei.message).find("secret"), std::string::npos);
  // This string parses but names no host, so the open fails with a message that tells which
  // parameter is missing.
  EXPECT_EQ(RfcOpenEx(R"(TYPE="3" USER="X")", &ei), RFC_HANDLE_NULL);
  EXPECT_NE(std::string(ei.message).find("ASHOST"), std::string::npos);
}

}  // namespace
