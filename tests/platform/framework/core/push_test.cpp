// The push path against samples on other threads: no deadlock, and a push to a
// request never runs while a sample of that request does.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "dummy_table.h"
#include "harness.h"
#include "test_env.h"

using qvn::fwcore::RequestSpec;
using qvn::fwtest::Harness;
using namespace std::chrono_literals;

namespace {

// A one-shot gate with a bounded wait.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

std::string Name(const std::string& row) {
  dummy_data_t r;
  std::memcpy(&r, row.data(), sizeof r);
  std::string n(r.name, sizeof r.name);
  while (!n.empty() && (n.back() == ' ' || n.back() == '\0')) n.pop_back();
  return n;
}

class PushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(h.Register(&manager), 0u);
    h.AddSubnode("SAP-A");
    manager.SetRows("SAP-A", {DummyRow("S1", 1), DummyRow("S2", 2), DummyRow("S3", 3)});
  }
  unsigned OpenReport() {
    RequestSpec spec;
    spec.table = "QVNDUMMY";
    return h.Open(spec);
  }
  DummyManager manager;  // outlives the harness, which closes its requests
  Harness h;
};

TEST_F(PushTest, APushFromInsideCreatePloskReachesTheOtherOpenRequests) {
  const unsigned first = OpenReport();
  int pushedFromConstructor = 0;
  manager.onCreate = [&](DummyRequest*) {
    // As the first alerts request does: refresh and push while being made.
    dummy_data_t row = DummyRow("FROM-CTOR", 7);
    manager.AddDataToEvent(&row, 1);
    ++pushedFromConstructor;
  };
  const unsigned second = OpenReport();
  manager.onCreate = nullptr;
  EXPECT_EQ(pushedFromConstructor, 1);
  const auto pushes = h.Pushes(first);
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(Name(pushes[0]), "FROM-CTOR");
  EXPECT_TRUE(h.Pushes(second).empty());  // not yet open while it was being made
  EXPECT_EQ(h.Sample(second).size(), 3u);
}

TEST_F(PushTest, APushWaitsForTheRunningSampleOfTheSameRequest) {
  const unsigned req = OpenReport();
  Gate inSample, release, pusherStarted;
  std::atomic<bool> overlap{false};
  manager.onSample = [&](DummyRequest*) {
    inSample.Open();
    EXPECT_TRUE(release.Wait());
  };
  std::vector<std::string> sampleRows;
  std::thread sampler([&] { sampleRows = h.Sample(req); });
  ASSERT_TRUE(inSample.Wait());
  std::thread pusher([&] {
    pusherStarted.Open();
    dummy_data_t row = DummyRow("PUSHED", 9);
    // AddDataToEvent takes the manager's lock and then the request's use lock.
    manager.lock();
    PloskListIter it(&manager);
    while (plosk* p = it.Next()) {
      plosk::UseHandle(p->handle);
      if (static_cast<DummyRequest*>(p)->inTakeSample.load()) overlap = true;
      static_cast<DummyRequest*>(p)->AddData(&row, 1);
      p->Dispatch();
      p->count = 0;
      MEM7_Drop(p->handle);
    }
    manager.unlock();
  });
  ASSERT_TRUE(pusherStarted.Wait());
  release.Open();
  sampler.join();
  pusher.join();
  manager.onSample = nullptr;
  EXPECT_FALSE(overlap.load());
  ASSERT_EQ(sampleRows.size(), 3u);
  for (const std::string& r : sampleRows) EXPECT_NE(Name(r), "PUSHED");
  const auto pushes = h.Pushes(req);
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(Name(pushes[0]), "PUSHED");
}

TEST_F(PushTest, TwoRequestsOfOneTableAreSampledAtTheSameTime) {
  const unsigned a = OpenReport();
  const unsigned b = OpenReport();
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool bothInside = true;
  manager.onSample = [&](DummyRequest*) {
    std::unique_lock<std::mutex> lk(mu);
    ++inside;
    cv.notify_all();
    if (!cv.wait_for(lk, 10s, [&] { return inside >= 2; })) bothInside = false;
  };
  std::thread ta([&] { h.Sample(a); });
  std::thread tb([&] { h.Sample(b); });
  ta.join();
  tb.join();
  manager.onSample = nullptr;
  EXPECT_TRUE(bothInside);
}

TEST_F(PushTest, PushesAndSamplesOnManyThreadsNeitherDeadlockNorMixRows) {
  constexpr int kRequests = 3, kSamplers = 3, kPushers = 3, kRounds = 60;
  std::vector<unsigned> reqs;
  for (int i = 0; i < kRequests; ++i) reqs.push_back(OpenReport());
  std::atomic<int> badSamples{0};
  std::vector<std::thread> threads;
  for (int s = 0; s < kSamplers; ++s) {
    threads.emplace_back([&, s] {
      for (int i = 0; i < kRounds; ++i) {
        const auto rows = h.Sample(reqs[static_cast<size_t>((s + i) % kRequests)]);
        bool ok = rows.size() == 3;
        for (const std::string& r : rows) ok = ok && Name(r)[0] == 'S';
        if (!ok) ++badSamples;
      }
    });
  }
  for (int p = 0; p < kPushers; ++p) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        dummy_data_t rows[2] = {DummyRow("P", i), DummyRow("P", -i)};
        manager.AddDataToEvent(rows, 2);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(badSamples.load(), 0);
  for (unsigned r : reqs) {
    const auto pushes = h.Pushes(r);
    EXPECT_EQ(pushes.size(), static_cast<size_t>(2 * kPushers * kRounds));
    for (const std::string& row : pushes) EXPECT_EQ(Name(row), "P");
  }
}

TEST_F(PushTest, ClosingARequestWhileOthersPushAndSampleIsSafe) {
  std::atomic<bool> stop{false};
  const unsigned keep = OpenReport();
  std::thread pusher([&] {
    while (!stop.load()) {
      dummy_data_t row = DummyRow("P", 1);
      manager.AddDataToEvent(&row, 1);
    }
  });
  for (int i = 0; i < 50; ++i) {
    const unsigned r = OpenReport();
    std::thread sampler([&] {
      try {
        h.Sample(r);
      } catch (const std::runtime_error&) {
        // closed before it could run: fine
      }
    });
    EXPECT_TRUE(h.Close(r));
    sampler.join();
  }
  stop = true;
  pusher.join();
  EXPECT_EQ(manager.alive.load(), 1);
  EXPECT_EQ(h.Sample(keep).size(), 3u);
}

TEST_F(PushTest, ACollectorPushingUnderTheSapLockDoesNotBlockSamplesThatWaitForIt) {
  // The shape of the agent: samples of other tables take the SAP-call lock
  // inside TakeSample; the alert collector pushes while holding it; samples of
  // the pushed table take only the cache lock, never held during a push.
  DummyManager alerts("QVNALERTSX");
  ASSERT_EQ(h.Register(&alerts), 0u);
  alerts.SetRows("SAP-A", {DummyRow("CACHED", 1)});
  std::mutex sapLock, cacheLock;
  manager.onSample = [&](DummyRequest*) { std::lock_guard<std::mutex> lk(sapLock); };
  alerts.onSample = [&](DummyRequest*) { std::lock_guard<std::mutex> lk(cacheLock); };
  RequestSpec spec;
  spec.table = "QVNALERTSX";
  const unsigned alertReq = h.Open(spec);
  const unsigned otherReq = OpenReport();
  constexpr int kRounds = 200;
  std::thread collector([&] {
    for (int i = 0; i < kRounds; ++i) {
      std::lock_guard<std::mutex> sap(sapLock);
      dummy_data_t row;
      {
        std::lock_guard<std::mutex> cache(cacheLock);
        row = DummyRow("ALERT", i);
      }
      alerts.AddDataToEvent(&row, 1);
    }
  });
  std::thread sampleOther([&] {
    for (int i = 0; i < kRounds; ++i) h.Sample(otherReq);
  });
  std::thread sampleAlerts([&] {
    for (int i = 0; i < kRounds; ++i) h.Sample(alertReq);
  });
  collector.join();
  sampleOther.join();
  sampleAlerts.join();
  manager.onSample = nullptr;
  alerts.onSample = nullptr;
  EXPECT_EQ(h.Pushes(alertReq).size(), static_cast<size_t>(kRounds));
  h.Close(alertReq);
}

TEST_F(PushTest, APushFromInsideItsOwnSampleIsReportedInsteadOfHanging) {
  const unsigned req = OpenReport();
  manager.onSample = [&](DummyRequest*) {
    dummy_data_t row = DummyRow("SELF", 1);
    manager.AddDataToEvent(&row, 1);
  };
  h.Sample(req);
  manager.onSample = nullptr;
  EXPECT_TRUE(h.WaitForLog("same thread", 0ms));
}

}  // namespace
