// The test proxy's SQL tokenizer and rewriter, over statements a client sends.
#include "fuzz/targets/fuzz_input.h"
#include "testbed/qvproxy/src/sql_lexer.h"
#include "testbed/qvproxy/src/sql_rewriter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string sql = qvfuzz::Text(data, size);
  size_t covered = 0;
  for (const auto& t : qvproxy::Tokenize(sql)) {
    // Tokens cover the text in order, without gaps.
    if (t.begin != covered || t.end < t.begin || t.end > sql.size()) __builtin_trap();
    covered = t.end;
    if (t.kind == qvproxy::TokenKind::kString) (void)qvproxy::QuoteLiteral(qvproxy::StringValue(sql, t));
  }
  if (covered != sql.size()) __builtin_trap();
  (void)qvproxy::RewriteSql(sql);
  (void)qvproxy::RedactPasswords(sql);
  return 0;
}
