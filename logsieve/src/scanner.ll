%top{
// Flex's own failure path prints and exits; inside a log writer a failed
// allocation has to be an ordinary compile failure instead.
#include <stdexcept>
#define YY_FATAL_ERROR(msg) throw std::runtime_error(msg)
}

%{
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <algorithm>

#include "driver.h"
#include "parser.hh"

namespace BroLogFilter::detail {
struct ScanState {
  std::string quote;
  int squote = 0;
  // Every block the scanner holds, so that a scan abandoned half-way
  // through (an allocation failing inside flex) still releases them all.
  std::vector<void*> blocks;
  int allocations = 0;
};
}  // namespace BroLogFilter::detail

using BroLogFilter::detail::ScanState;
using yy::parser;

#define YY_DECL parser::symbol_type logsieve_scan(BroLogFilter::Driver& driver, void* yyscanner)
YY_DECL;

#define YY_EXTRA_TYPE ScanState*

namespace {
std::string token(const char* text, size_t length) { return std::string(text, length); }

[[noreturn]] void invalid(const char* what, const char* text, size_t length) {
  throw parser::syntax_error(std::string(what) + " \xE2\x80\x98" + std::string(text, length) + "\xE2\x80\x99");
}
}  // namespace

#define TEXT token(yytext, yyleng)
%}

%option reentrant noyywrap nounput noinput never-interactive 8bit
%option noyyalloc noyyrealloc noyyfree
%option noyyget_lineno noyyset_lineno noyyget_in noyyset_in noyyget_out noyyset_out
%option noyyget_lval noyyset_lval noyyget_debug noyyset_debug noyyget_leng noyyget_text

%x TYPO_STRING STRING REGEX REGEX_FLAGS AFTER_ADDRESS

DIGIT     [0-9]
HEX       [0-9a-fA-F]
LETTER    [A-Za-z]
WS        [ \t\n]
CHAR      [\x01-\x7F]|[\xC2-\xDF][\x80-\xBF]|[\xE0-\xEF][\x80-\xBF]{2}|[\xF0-\xF4][\x80-\xBF]{3}
INT       -?{DIGIT}+
REAL      -?{DIGIT}+\.{DIGIT}*
INTERVAL  ({INT}|{REAL})[dhmsw]
MONTH     0{DIGIT}|1[0-2]
DAY       [0-2]{DIGIT}|3[01]
HOUR      [01]{DIGIT}|2[0-4]
MINUTE    [0-5]{DIGIT}
SECOND    [0-5]{DIGIT}|60
ZONE      Z|[+-]({HOUR}):({MINUTE})
DATETIME  {DIGIT}{4}-({MONTH})-({DAY})T({HOUR}):({MINUTE}):({SECOND})({ZONE})
IPV4      {DIGIT}{1,3}\.{DIGIT}{1,3}\.{DIGIT}{1,3}\.{DIGIT}{1,3}
H16       {HEX}{1,4}
IPV6BASE  {H16}(:{H16}){7}|{H16}(:{H16})*::|({H16}(:{H16})*)?::{H16}(:{H16})*
IPV6      ({IPV6BASE})(:{IPV4})?
IDENT     ({LETTER}|_)({LETTER}|{DIGIT}|[_.-])*

%%

<INITIAL,AFTER_ADDRESS>{WS}+      { }

<INITIAL,AFTER_ADDRESS>"$"(?i:log)   { BEGIN(INITIAL); return parser::make_LOG(); }
<INITIAL,AFTER_ADDRESS>(?i:not)      { BEGIN(INITIAL); return parser::make_NOT(); }
<INITIAL,AFTER_ADDRESS>(?i:is)       { BEGIN(INITIAL); return parser::make_IS(); }
<INITIAL,AFTER_ADDRESS>(?i:in)       { BEGIN(INITIAL); return parser::make_IN(); }
<INITIAL,AFTER_ADDRESS>(?i:true)     { BEGIN(INITIAL); return parser::make_KW_TRUE(); }
<INITIAL,AFTER_ADDRESS>(?i:false)    { BEGIN(INITIAL); return parser::make_KW_FALSE(); }
<INITIAL,AFTER_ADDRESS>(?i:null)     { BEGIN(INITIAL); return parser::make_KW_NULL(); }
<INITIAL,AFTER_ADDRESS>(?i:or)       { BEGIN(INITIAL); return parser::make_OR(); }
<INITIAL,AFTER_ADDRESS>(?i:and)      { BEGIN(INITIAL); return parser::make_AND(); }

<INITIAL,AFTER_ADDRESS>{IPV4}        { BEGIN(AFTER_ADDRESS); return parser::make_IPV4(TEXT); }
<INITIAL,AFTER_ADDRESS>{IPV6}        { BEGIN(AFTER_ADDRESS); return parser::make_IPV6(TEXT); }
<INITIAL,AFTER_ADDRESS>{REAL}        { BEGIN(INITIAL); return parser::make_REAL(TEXT); }
<INITIAL,AFTER_ADDRESS>{INT}         { BEGIN(INITIAL); return parser::make_INTEGER(TEXT); }
<INITIAL,AFTER_ADDRESS>{INTERVAL}    { BEGIN(INITIAL); return parser::make_INTERVAL(TEXT); }
<INITIAL,AFTER_ADDRESS>{DATETIME}    { BEGIN(INITIAL); return parser::make_DATETIME(TEXT); }
<INITIAL,AFTER_ADDRESS>{IDENT}       { BEGIN(INITIAL); return parser::make_IDENT(TEXT); }

<INITIAL,AFTER_ADDRESS,REGEX_FLAGS>"="    { BEGIN(INITIAL); return parser::make_EQ(); }
<INITIAL,AFTER_ADDRESS,REGEX_FLAGS>"!="   { BEGIN(INITIAL); return parser::make_NE(); }
<INITIAL,AFTER_ADDRESS,REGEX_FLAGS>"<"    { BEGIN(INITIAL); return parser::make_LT(); }
<INITIAL,AFTER_ADDRESS,REGEX_FLAGS>"<="   { BEGIN(INITIAL); return parser::make_LE(); }
<INITIAL,AFTER_ADDRESS,REGEX_FLAGS>">"    { BEGIN(INITIAL); return parser::make_GT(); }
<INITIAL,AFTER_ADDRESS,REGEX_FLAGS>">="   { BEGIN(INITIAL); return parser::make_GE(); }
<INITIAL,AFTER_ADDRESS,REGEX_FLAGS>"~"    { BEGIN(INITIAL); return parser::make_MATCH(); }
<INITIAL,AFTER_ADDRESS,REGEX_FLAGS>"!~"   { BEGIN(INITIAL); return parser::make_NMATCH(); }
<INITIAL,AFTER_ADDRESS,REGEX_FLAGS>"("    { BEGIN(INITIAL); return parser::make_LPAREN(); }
<INITIAL,AFTER_ADDRESS,REGEX_FLAGS>")"    { BEGIN(INITIAL); return parser::make_RPAREN(); }
<INITIAL,AFTER_ADDRESS,REGEX_FLAGS>"["    { BEGIN(INITIAL); return parser::make_LBRACKET(); }
<INITIAL,AFTER_ADDRESS,REGEX_FLAGS>"]"    { BEGIN(INITIAL); return parser::make_RBRACKET(); }
<INITIAL,AFTER_ADDRESS,REGEX_FLAGS>","    { BEGIN(INITIAL); return parser::make_COMMA(); }

<AFTER_ADDRESS>"/"                   { BEGIN(INITIAL); return parser::make_SLASH(); }

<INITIAL,AFTER_ADDRESS>\"            { yyextra->quote.clear(); BEGIN(STRING); }
<INITIAL,AFTER_ADDRESS>\xE2\x80\x9C  { yyextra->quote.clear(); yyextra->squote = 0; BEGIN(TYPO_STRING); }
<INITIAL>"/"                         { yyextra->quote.clear(); BEGIN(REGEX); }

<INITIAL,AFTER_ADDRESS>{CHAR}        { BEGIN(INITIAL); invalid("invalid character", yytext, yyleng); }
<INITIAL,AFTER_ADDRESS>.|\n          { BEGIN(INITIAL); invalid("invalid character", yytext, yyleng); }

<STRING>\"                { BEGIN(INITIAL); return parser::make_STRING(yyextra->quote); }
<STRING,TYPO_STRING>\\{CHAR}  { yyextra->quote.append(yytext + 1, yyleng - 1); }
<STRING,TYPO_STRING>\\    { yyextra->quote.push_back('\\'); }
<STRING>[^"\\]+           { yyextra->quote.append(yytext, yyleng); }

<TYPO_STRING>\xE2\x80\x9D {
  if (yyextra->squote == 0) {
    BEGIN(INITIAL);
    return parser::make_STRING(yyextra->quote);
  }
  --yyextra->squote;
  yyextra->quote.append(yytext, yyleng);
}
<TYPO_STRING>\xE2\x80\x9C { ++yyextra->squote; yyextra->quote.append(yytext, yyleng); }
<TYPO_STRING>[^\\\xE2]+   { yyextra->quote.append(yytext, yyleng); }
<TYPO_STRING>\xE2         { yyextra->quote.append(yytext, yyleng); }

<STRING,TYPO_STRING><<EOF>>   { BEGIN(INITIAL); throw parser::syntax_error("unterminated string"); }

<REGEX>"/"                { BEGIN(REGEX_FLAGS); return parser::make_REGEX(yyextra->quote); }
<REGEX>[^/\\]+            { yyextra->quote.append(yytext, yyleng); }
<REGEX>\\{CHAR}           { yyextra->quote.append(yytext + 1, yyleng - 1); }
<REGEX>\\.|\\\n           { yyextra->quote.append(yytext + 1, yyleng - 1); }
<REGEX>\\                 { yyextra->quote.push_back('\\'); }
<REGEX><<EOF>>            { BEGIN(INITIAL); throw parser::syntax_error("unterminated regex"); }

<REGEX_FLAGS>i            { return parser::make_ICASE(); }
<REGEX_FLAGS>{WS}         { BEGIN(INITIAL); }
<REGEX_FLAGS>{CHAR}       { BEGIN(INITIAL); invalid("invalid regex flag", yytext, yyleng); }
<REGEX_FLAGS>.|\n         { BEGIN(INITIAL); invalid("invalid regex flag", yytext, yyleng); }

<INITIAL,AFTER_ADDRESS,REGEX_FLAGS><<EOF>>  { BEGIN(INITIAL); return parser::make_END(); }

%%

namespace {
thread_local int failAllocationAt = -1;

void* track(ScanState* s, void* p) {
  if (p != nullptr) s->blocks.push_back(p);
  return p;
}

void untrack(ScanState* s, void* p) {
  auto it = std::find(s->blocks.begin(), s->blocks.end(), p);
  if (it != s->blocks.end()) s->blocks.erase(it);
}

bool failNow(ScanState* s) { return s->allocations++ == failAllocationAt; }
}  // namespace

void* yyalloc(yy_size_t size, yyscan_t yyscanner) {
  ScanState* s = yyget_extra(yyscanner);
  if (failNow(s)) return nullptr;
  s->blocks.reserve(s->blocks.size() + 1);
  return track(s, std::malloc(size));
}

void* yyrealloc(void* ptr, yy_size_t size, yyscan_t yyscanner) {
  ScanState* s = yyget_extra(yyscanner);
  if (failNow(s)) return nullptr;
  s->blocks.reserve(s->blocks.size() + 1);
  auto it = std::find(s->blocks.begin(), s->blocks.end(), ptr);
  void* p = std::realloc(ptr, size);
  if (p != nullptr) {
    if (it != s->blocks.end())
      *it = p;
    else
      s->blocks.push_back(p);
  }
  return p;
}

void yyfree(void* ptr, yyscan_t yyscanner) {
  if (ptr == nullptr) return;
  // yylex_destroy frees the scanner's own block last, after which the
  // state may no longer be reached through it.
  ScanState* s = yyget_extra(yyscanner);
  untrack(s, ptr);
  std::free(ptr);
}

yy::parser::symbol_type yylex(BroLogFilter::Driver& driver) { return logsieve_scan(driver, driver.scanner); }

namespace BroLogFilter::detail {

void failScannerAllocation(int n) { failAllocationAt = n; }

Scan::Scan(const char* text) : state_(new ScanState) {
  try {
    // Of a longer text only what shows it too long is read.
    const size_t length = strnlen(text, kMaxFilterText + 1);
    if (length > kMaxFilterText)
      throw std::runtime_error("filter text longer than " + std::to_string(kMaxFilterText) + " bytes");
    yyscan_t scanner = nullptr;
    if (yylex_init_extra(state_, &scanner) != 0) throw std::runtime_error("out of dynamic memory in yylex_init()");
    scanner_ = scanner;
    buffer_ = yy_scan_bytes(text, static_cast<int>(length), scanner);
  } catch (...) {
    release();
    throw;
  }
}

Scan::~Scan() { release(); }

void Scan::release() {
  if (scanner_ != nullptr) {
    if (buffer_ != nullptr) yy_delete_buffer(static_cast<YY_BUFFER_STATE>(buffer_), scanner_);
    yylex_destroy(scanner_);
  }
  if (state_ != nullptr) {
    for (void* p : state_->blocks) std::free(p);
    delete state_;
  }
  scanner_ = buffer_ = nullptr;
  state_ = nullptr;
}

}  // namespace BroLogFilter::detail
