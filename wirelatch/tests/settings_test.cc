/*
 * Checks how settings turn into what Broker and CAF read. The parameterised test feeds text to
 * parseMaxThreads and compares the resulting count. The others fill a wirelatch::Settings, pass it
 * to makeConfiguration and look into the returned object: CAF keys through caf::get_or, Broker's
 * switches through options(), certificate paths through the openssl members. Where a test changes
 * the settings, it builds a second configuration and checks that one.
 */
#include <string>

#include <caf/config_value.hpp>
#include <caf/settings.hpp>
#include <gtest/gtest.h>

#include "endpoint.h"

namespace {

// A null text stands for a variable that is not set, as opposed to an empty one. GoogleTest finds
// PrintTo by argument-dependent lookup and prints the name instead of the raw bytes of the struct.
struct ThreadCase {
  const char* name;
  const char* text;
  std::size_t want;
  friend void PrintTo(const ThreadCase& c, std::ostream* os) { *os << c.name; }
};

class MaxThreads : public testing::TestWithParam<ThreadCase> {};

TEST_P(MaxThreads, ReadsLikeTheVariableAlwaysWasButNeverBelowOne) {
  // The null check is for the failure message: streaming a null char pointer is undefined.
  EXPECT_EQ(wirelatch::parseMaxThreads(GetParam().text), GetParam().want)
      << '"' << (GetParam().text ? GetParam().text : "(unset)") << '"';
}

INSTANTIATE_TEST_SUITE_P(
    Values, MaxThreads,
    testing::Values(ThreadCase{"Unset", nullptr, 1}, ThreadCase{"Plain", "4", 4},
                    ThreadCase{"BlanksAndSign", "  +7", 7}, ThreadCase{"Tab", "\t3", 3},
                    ThreadCase{"LettersAfterDigits", "12abc", 12},
                    ThreadCase{"Fraction", "3.9", 3},
                    // Below 1 (and no digits at all) is lifted to 1.
                    ThreadCase{"Zero", "0", 1}, ThreadCase{"Empty", "", 1},
                    ThreadCase{"NoDigits", "abc", 1}, ThreadCase{"Negative", "-5", 1},
                    ThreadCase{"SignThenBlank", "- 5", 1},
                    // Narrowed to 32 bits: 2^32 + 2 wraps to 2, 2^31 to negative.
                    ThreadCase{"WrapsToTwo", "4294967298", 2},
                    ThreadCase{"WrapsNegative", "2147483648", 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The keys must be the ones CAF 0.17 knows, or it silently keeps its defaults.
TEST(Configuration, CarriesSchedulerSettingsUnderTheKeysThisCafReads) {
  wirelatch::Settings s;
  s.max_threads = 3;
  s.stealing = true;
  auto cfg = wirelatch::makeConfiguration(s);
  // The fallback 0 differs from the expected 3, so a missing key fails here instead of passing by
  // its default.
  EXPECT_EQ(caf::get_or(cfg, "scheduler.max-threads", size_t{0}), 3u);
  EXPECT_EQ(caf::get_or(cfg, "scheduler.policy", caf::atom("none")),
            caf::atom("stealing"));
  EXPECT_TRUE(cfg.options().disable_ssl);
  EXPECT_FALSE(cfg.options().forward);

  s.stealing = false;
  s.ssl = true;
  auto cfg2 = wirelatch::makeConfiguration(s);
  EXPECT_EQ(caf::get_or(cfg2, "scheduler.policy", caf::atom("none")),
            caf::atom("sharing"));
  EXPECT_FALSE(cfg2.options().disable_ssl);
}

// Nothing outside the handle configures the endpoint, and the peer library
// writes nothing on the host's console.
TEST(Configuration, IgnoresBrokerConfAndKeepsTheConsoleQuiet) {
  for (bool ssl : {false, true}) {
    wirelatch::Settings s;
    s.ssl = ssl;
    auto cfg = wirelatch::makeConfiguration(s);
    EXPECT_TRUE(cfg.options().ignore_broker_conf);
    // The fallback is "unset" rather than "none", which tells a console logger switched off from a
    // key left out.
    EXPECT_EQ(caf::get_or(cfg, "logger.console", caf::atom("unset")), caf::atom("none"));
  }
}

TEST(Configuration, PassesAuthenticationFilesOnlyWithSsl) {
  wirelatch::Settings s;
  s.certificate = "/c.pem";
  s.key = "/k.pem";
  s.cafile = "/ca.pem";
  s.passphrase = "pw";
  auto plain = wirelatch::makeConfiguration(s);
  EXPECT_EQ(plain.openssl_certificate, "");
  EXPECT_EQ(plain.openssl_cafile, "");
  s.ssl = true;
  auto tls = wirelatch::makeConfiguration(s);
  EXPECT_EQ(tls.openssl_certificate, "/c.pem");
  EXPECT_EQ(tls.openssl_key, "/k.pem");
  EXPECT_EQ(tls.openssl_cafile, "/ca.pem");
  EXPECT_EQ(tls.openssl_passphrase, "pw");
}

}  // namespace
