// The pauses between tries of a server that failed for now, and which failures are worth one.
#include <gtest/gtest.h>

#include <chrono>

#include <curl/curl.h>

#include "update/backoff.h"
#include "update/download.h"

namespace {

using std::chrono::milliseconds;

TEST(Backoff, PausesDoubleUpToTheCapEachBetweenHalfAndAllOfItsStep) {
  for (int run = 0; run < 50; ++run) {
    update::Backoff pauses(milliseconds(1000), milliseconds(8000), milliseconds(100000));
    const long long steps[] = {1000, 2000, 4000, 8000, 8000, 8000};
    for (long long step : steps) {
      const milliseconds pause = pauses.nextPause();
      EXPECT_GE(pause.count(), step / 2);
      EXPECT_LE(pause.count(), step);
    }
  }
}

TEST(Backoff, RetryAfterIsHonouredUpToTheCapAndTheBudgetHoldsForAll) {
  struct Case {
    long long retryAfter;
    long long atLeast, atMost;
  } cases[] = {
      {-1, 500, 1000},   // none: the step's own pause
      {0, 500, 1000},    // "now" asks for nothing more
      {3, 3000, 3000},   // longer than the step: as asked
      {60, 8000, 8000},  // longer than the cap: the cap
  };
  for (const Case& c : cases) {
    update::Backoff pauses(milliseconds(1000), milliseconds(8000), milliseconds(100000));
    const milliseconds pause = pauses.nextPause(c.retryAfter);
    EXPECT_GE(pause.count(), c.atLeast) << c.retryAfter;
    EXPECT_LE(pause.count(), c.atMost) << c.retryAfter;
  }
  update::Backoff bounded(milliseconds(1000), milliseconds(8000), milliseconds(20000));
  long long total = 0;
  for (int i = 0; i < 10; ++i) total += bounded.nextPause(30).count();
  EXPECT_EQ(total, 20000) << "eight-second pauses until the budget is spent, then none";
  EXPECT_EQ(bounded.nextPause().count(), 0);
}

TEST(TransferOutcome, OnlyServersThatFailForNowAreWorthAPause) {
  struct Case {
    long status;
    CURLcode error;
    const char* refusal;
    bool passing;
  } cases[] = {
      {0, CURLE_COULDNT_CONNECT, "", true},       // down
      {0, CURLE_COULDNT_RESOLVE_HOST, "", true},  // a name server that is away
      {0, CURLE_OPERATION_TIMEDOUT, "", true},    // too slow
      {0, CURLE_GOT_NOTHING, "", true},           // dropped before answering
      {200, CURLE_RECV_ERROR, "", true},          // cut off in the body
      {503, CURLE_WRITE_ERROR, "", true},         // busy: its page refused by the writer
      {429, CURLE_WRITE_ERROR, "", true},
      {500, CURLE_WRITE_ERROR, "", true},
      {408, CURLE_WRITE_ERROR, "", true},
      {404, CURLE_WRITE_ERROR, "", false},  // final answers
      {403, CURLE_WRITE_ERROR, "", false},
      {302, CURLE_TOO_MANY_REDIRECTS, "", false},
      {200, CURLE_OK, "its MD5 is not the listed one", false},
      {200, CURLE_WRITE_ERROR, "", false},  // longer than listed: stopped here
      {0, CURLE_UNSUPPORTED_PROTOCOL, "", false},
      {200, CURLE_OK, "", false},  // it worked
  };
  for (const Case& c : cases) {
    update::TransferOutcome outcome;
    outcome.status = c.status;
    outcome.error = c.error;
    outcome.refusal = c.refusal;
    EXPECT_EQ(outcome.passing(), c.passing) << outcome.describe();
  }
}

}  // namespace
