// The file splitter over small files, and the client configuration.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "qvss/utils/dataapi/client.h"
#include "qvss/utils/dataapi/config.h"
#include "qvss/utils/dataapi/splitter.h"

namespace qvss::dataapi {
namespace {

// The full text is spelled out because Cases compares the failure with it by equality, so a
// changed word in the message of ErrIncompleteRow fails the cases that expect it.
const std::string kIncomplete = "Not a complete row during the file splitting, please increase FileChunkSize.";

// The constructor writes and closes the file and the destructor removes it by name. The tests open
// it a second time for reading, so the object has to stay in scope until that open is done. The
// content is written by its size, so zero bytes inside it reach the file.
class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    // mkstemp overwrites the six X characters in place, so the template has to be a writable array
    // and path_ is taken after the call.
    char name[] = "/tmp/qvsplitXXXXXX";
    int fd = mkstemp(name);
    path_ = name;
    (void)!write(fd, content.data(), content.size());
    ::close(fd);
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Every chunk, and the text of the failure that ended the splitting (empty
// when the file was done).
struct Outcome {
  std::vector<std::string> chunks;
  std::string error;
};

// Calls Split on one open file until it reports the end or fails. Chunks cut before a failure stay
// in the outcome, so a case that expects an error together with {} also states that nothing was
// cut before it. FileChunkSize is set ahead of ReserveBuffer, which takes the buffer's capacity
// from it.
Outcome SplitAll(const std::string& content, FormatParam f, int64_t chunk_size) {
  TempFile file(content);
  int fd = ::open(file.path().c_str(), O_RDONLY);
  Splitter s = NewSplitter();
  s.FileChunkSize = chunk_size;
  s.SplitFormatter = std::move(f);
  s.InputFilePath = file.path();
  s.ReserveBuffer();
  Outcome o;
  // The bound makes a splitter that does not finish fail the comparison instead of hanging the
  // test. A case with more than 100 chunks would need a higher one.
  for (int i = 0; i < 100; ++i) {
    auto c = s.Split(fd);
    if (!c.ok()) {
      o.error = c.status().message();
      break;
    }
    // No chunk and an empty chunk are different results: a CSV file that holds nothing but its
    // header gives one chunk "", which is stored, and then none, which ends the loop.
    if (!c->has_value()) break;
    o.chunks.push_back(**c);
  }
  ::close(fd);
  return o;
}

// The texts go into the options as given: an empty newline stands for no setting, "lf" is a
// different setting from "LF", and an empty quote turns quoting off. By default the quote
// character is also the escape character.
FormatParam Csv(std::string newline, bool header = false, std::string quote = "\"", std::string escape = "\"") {
  FormatParam f;
  f.FormatType = "CSV";
  f.Csv.Newline = std::move(newline);
  f.Csv.Header = header;
  f.Csv.Quote = std::move(quote);
  f.Csv.Escape = std::move(escape);
  return f;
}

FormatParam Delimited() {
  FormatParam f;
  f.FormatType = "DELIMITED";
  return f;
}

TEST(Splitter, Cases) {
  // A format that is neither CSV nor DELIMITED. It is refused once there is data to cut, while an
  // empty file ends without a look at the format.
  FormatParam json;
  json.FormatType = "JSON";
  struct Case {
    const char* name;
    // A std::string can hold zero bytes, which the case of rows ending at byte 0 needs; it passes
    // the length 6, since a plain literal would end at its first zero.
    std::string content;
    FormatParam format;
    int64_t chunk;
    std::vector<std::string> chunks;
    std::string error;
  };
  // The sizes are chosen at the edge. "ab\ncd" with chunk size 5 would become 6 bytes with its
  // added line feed, so it is cut in two. "a\nbc\r\n" with size 5 puts the carriage return last in
  // the first read. With header "h\n" and size 6, one row makes 2 + 3 = 5 bytes and two would make
  // 8. The header with the quoted line break has 8 bytes, so one row makes 12, below 14, and two
  // would make 16.
  const std::vector<Case> cases = {
      {"delimited, one chunk", "a\nb\nc\n", Delimited(), 100, {"a\nb\nc\n"}, ""},
      {"delimited, cut at the last whole line", "aa\nbb\ncc\n", Delimited(), 7, {"aa\nbb\n", "cc\n"}, ""},
      {"delimited, last line without its end", "a\nb\nc", Delimited(), 100, {"a\nb\nc\n"}, ""},
      {"delimited, the last line's end stays within the chunk", "ab\ncd", Delimited(), 5, {"ab\n", "cd\n"}, ""},
      {"delimited, blank lines kept for the caller", "a\n\nb\n", Delimited(), 100, {"a\n\nb\n"}, ""},
      {"empty file: no chunk, no format check", "", json, 100, {}, ""},
      {"other format with data", "x\n", json, 100, {}, "Not support split formatter!"},
      {"chunk size 0", "a\n", Delimited(), 0, {}, kIncomplete},
      {"csv LF, strictly below the chunk size", "ab\ncd\n", Csv("LF"), 4, {"ab\n", "cd\n"}, ""},
      {"csv row of exactly the chunk size", "abc\n", Csv("LF"), 4, {}, kIncomplete},
      {"csv quoted line feed stays in its row", "\"a\nb\",1\nc,2\n", Csv("LF"), 10, {"\"a\nb\",1\n", "c,2\n"}, ""},
      {"csv escaped quote inside quotes", "\"a\\\"\nb\",1\nc\n", Csv("LF", false, "\"", "\\"), 100,
       {"\"a\\\"\nb\",1\nc\n"}, ""},
      {"csv CR", "a\rb\r", Csv("CR"), 3, {"a\r", "b\r"}, ""},
      {"csv CRLF: a quoted lone CR is data", "\"a\rb\"\r\nc\r\n", Csv("CRLF"), 100, {"\"a\rb\"\r\nc\r\n"}, ""},
      {"csv LF: a CR at the end of the buffer waits for its LF", "a\nbc\r\n", Csv("LF"), 5, {"a\n", "bc\r\n"}, ""},
      {"csv other newline: rows end at byte 0", std::string("a\nb\0c\0", 6), Csv("lf"), 100,
       {std::string("a\nb\0c\0", 6)}, ""},
      {"csv without quoting", "\"a\n\"b\n", Csv("LF", false, "", ""), 4, {"\"a\n", "\"b\n"}, ""},
      {"csv header opens every chunk", "h\nr1\nr2\n", Csv("LF", true), 6, {"h\nr1\n", "h\nr2\n"}, ""},
      {"csv header and no row fits beside it", "h\nrow2\n", Csv("LF", true), 6, {}, kIncomplete},
      {"csv last row without its end", "a\nb", Csv("LF"), 100, {"a\nb\n"}, ""},
      {"csv last row without its end, in a chunk of its own", "ab\ncd", Csv("LF"), 4, {"ab\n", "cd\n"}, ""},
      {"csv CRLF last row without its end", "a\r\n\"b\r\nc\"", Csv("CRLF"), 100, {"a\r\n\"b\r\nc\"\r\n"}, ""},
      {"csv no newline setting: rows end at LF", "1\n2\n3\n", Csv(""), 100, {"1\n2\n3\n"}, ""},
      {"csv LF, CR LF rows: the last one gets CR LF", "1,a\r\n2,b", Csv("LF"), 100, {"1,a\r\n2,b\r\n"}, ""},
      {"csv LF, CR LF rows, the last one's end within the chunk", "ab\r\ncd", Csv("LF"), 5, {"ab\r\n", "cd\r\n"},
       ""},
      {"csv header only: an empty chunk", "k,v\n", Csv("LF", true), 100, {""}, ""},
      {"csv header only, without its end", "k,v", Csv("", true), 100, {""}, ""},
      {"csv header and rows, no newline setting", "k,v\n1,a\n", Csv("", true), 100, {"k,v\n1,a\n"}, ""},
      {"csv header with a quoted line break", "\"h\nx\",v\n1,a\n2,b\n", Csv("LF", true), 14,
       {"\"h\nx\",v\n1,a\n", "\"h\nx\",v\n2,b\n"}, ""},
  };
  for (const auto& c : cases) {
    Outcome o = SplitAll(c.content, c.format, c.chunk);
    EXPECT_EQ(o.chunks, c.chunks) << c.name;
    EXPECT_EQ(o.error, c.error) << c.name;
  }
}

// A line end of another style than the Newline setting, outside quotes, is
// refused naming the setting: the file would otherwise be one row (with a
// header, one header row and nothing loaded).
TEST(Splitter, LineEndsTheNewlineDoesNotAllowAreRefused) {
  struct Case {
    const char* name;
    std::string content;
    FormatParam format;
    int64_t chunk;
    std::string error;  // held by the failure's text
  };
  // Byte numbers count from 0 in the file, not in the buffer. In the later-chunk case the two good
  // rows take 5 bytes each and the bare line feed follows "3,c", so it is byte 10 + 3 = 13,
  // although it is at offset 3 of the second chunk's data.
  const std::vector<Case> cases = {
      {"LF rows under CRLF, with a header", "k,v\n1,a\n2,b\n", Csv("CRLF", true), 100,
       "the header row of {path} holds a line feed without a carriage return before it at byte 3, outside a quoted "
       "field, which Newline CRLF does not allow: set Newline to the file's line end"},
      {"LF rows under CRLF", "1,a\n2,b\n", Csv("CRLF"), 100, "a row of {path} holds a line feed without"},
      {"LF rows under CRLF, a later chunk", "1,a\r\n2,b\r\n3,c\n", Csv("CRLF"), 12,
       "holds a line feed without a carriage return before it at byte 13"},
      {"CR rows under LF, with a header", "a,b\r1,2\r3,4\r", Csv("LF", true), 100,
       "the header row of {path} holds a carriage return at byte 3, outside a quoted field, which Newline LF"},
      {"CR rows without a Newline", "a,b\r1,2\r", Csv("", true), 100, "which Newline LF (the default) does not allow"},
      {"a lone CR under CRLF", "a\rb\r\nc\r\n", Csv("CRLF"), 100,
       "holds a carriage return without a line feed after it at byte 1"},
      {"LF rows under CR", "k,v\n1,a\n", Csv("CR", true), 100, "the header row of {path} holds a line feed at byte 3"},
      {"CR LF rows under CR", "1,a\r\n", Csv("CR"), 100, "a row of {path} holds a line feed at byte 4"},
      {"a last CR without its LF under LF", "1,a\n2,b\r", Csv("LF"), 100, "holds a carriage return at byte 7"},
  };
  for (const auto& c : cases) {
    TempFile file(c.content);
    int fd = ::open(file.path().c_str(), O_RDONLY);
    // ReserveBuffer is left out here: it gives the buffer its capacity, and Split has to work
    // without it.
    Splitter s = NewSplitter();
    s.FileChunkSize = c.chunk;
    s.SplitFormatter = c.format;
    s.InputFilePath = file.path();
    std::string error;
    // Chunks before the failure are allowed and dropped. If the file ends without a failure, error
    // stays empty and the search below finds nothing, so the case fails.
    for (int i = 0; i < 10 && error.empty(); ++i) {
      auto chunk = s.Split(fd);
      if (!chunk.ok())
        error = chunk.status().message();
      else if (!chunk->has_value())
        break;
    }
    ::close(fd);
    // The temporary file's name differs from run to run, so it is put in place of the 6 characters
    // "{path}". The text is then searched for, not compared whole, as the cases hold just a part
    // of the message.
    std::string want = c.error;
    if (auto at = want.find("{path}"); at != std::string::npos) want.replace(at, 6, file.path());
    EXPECT_NE(error.find(want), std::string::npos) << c.name << ": " << error;
  }
}

TEST(Splitter, HeaderCopyIsNotCountedInThePosition) {
  const std::string content = "h\nr1\nr2\n";
  TempFile file(content);
  int fd = ::open(file.path().c_str(), O_RDONLY);
  Splitter s = NewSplitter();
  s.FileChunkSize = 6;
  s.SplitFormatter = Csv("LF", true);
  ASSERT_TRUE(s.Split(fd).ok());
  // The first chunk is "h\nr1\n", 5 bytes, all taken from the file.
  EXPECT_EQ(s.Position(), 5);
  auto second = s.Split(fd);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(**second, "h\nr2\n");
  // The second chunk is also 5 bytes long, but 2 of them are the header copy, so the position
  // moves by 3, from 5 to 8, the size of the file.
  EXPECT_EQ(s.Position(), static_cast<int64_t>(content.size()));
  auto end = s.Split(fd);
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end->has_value());
  ::close(fd);
}

TEST(ClientConfig, KeysAnyCaseAndKeepAlive) {
  auto c = ParseConfig(R"({"qvsshost":"h","QVSSPORT":5000,"qvdb":{"password":"p","DATABASE":"d"},
    "writeparam":{"format":{"formattype":"CSV","csvoption":{"header":true,"NEWLINE":"LF"}},
                  "splitfileoption":{"filechunksize":10,"FilePath":"/x"}},
    "KeepAlive":{"time":"10s","timeout":"2m","permitwithoutstream":true}})");
  ASSERT_TRUE(c.ok()) << c.status().message();
  EXPECT_EQ(c->Qvsshost, "h");
  EXPECT_EQ(c->Qvssport, 5000);
  EXPECT_EQ(c->Qvdb.Database, "d");
  EXPECT_EQ(c->WriteParam.Format.FormatType, "CSV");
  EXPECT_TRUE(c->WriteParam.Format.Csv.Header);
  EXPECT_EQ(c->WriteParam.Format.Csv.Newline, "LF");
  EXPECT_EQ(c->WriteParam.SplitFileOption.FileChunkSize, 10);
  ASSERT_TRUE(c->KeepAlive.has_value());
  EXPECT_EQ(c->KeepAlive->timeout, std::chrono::minutes(2));
  // The JSON above has no such key, so this is the value a configuration gets by default.
  EXPECT_EQ(c->TLSServerName, "qvss_s");

  // A KeepAlive without its Timeout and one with an unknown unit give the same message, so a
  // missing duration is not taken as zero.
  for (const char* bad : {R"({"KeepAlive":{"Time":"10s"}})", R"({"KeepAlive":{"Time":"10s","Timeout":"1x"}})"}) {
    auto b = ParseConfig(bad);
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.status().message(), "Invalid value for duration, valid units d/h/m/s/ms");
  }
  EXPECT_FALSE(ParseConfig("{").ok());
  EXPECT_FALSE(ParseConfig(R"({"Qvssport":"5000"})").ok());
  EXPECT_FALSE(GetConfig("/nonexistent/qv.json").ok());
}

TEST(ClientOpen, RequestFromTheWriteParameters) {
  api::Session s;
  s.set_id("7");
  WriteParams p;
  p.Schema = "public";
  p.Table = "t";
  p.InsertColumns = {"a", "b"};
  p.MatchColumns = {"a"};
  p.UpdateColumns = {"b"};
  p.Format.FormatType = "csv";  // compared exactly: protobuf rows
  auto r = BuildOpenRequest(s, "MERGE", p);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->proto(), "PROTOBUF");
  EXPECT_EQ(r->mergeoption().insertcolumns_size(), 2);
  p.Format.FormatType = "DELIMITED";
  p.Format.Delimited.Delimiter = "|";
  r = BuildOpenRequest(s, "INSERT", p);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->delimited().delimiter(), "|");
  EXPECT_TRUE(r->has_insertoption());
  // The operation's name is checked as well as the format: p is still the valid DELIMITED setup
  // that INSERT accepted just above.
  auto bad = BuildOpenRequest(s, "upsert", p);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(), "Invalid operation:upsert");
}

TEST(ClientDial, MissingTLSFilesStillGiveAClient) {
  // A client is expected although CertPath names a folder that does not exist, so creating one
  // must not depend on reading the TLS files. The second call does the same with an empty CertPath
  // and a user and password.
  Config c;
  c.Qvsshost = "127.0.0.1";
  c.Qvssport = 1;
  c.CertPath = "/nonexistent-certs";
  EXPECT_TRUE(NewClient(c, std::nullopt).ok());
  c.CertPath.clear();
  EXPECT_TRUE(NewClient(c, Authentication{"u", "p"}).ok());
}

}  // namespace
}  // namespace qvss::dataapi
