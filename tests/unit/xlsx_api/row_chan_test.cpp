#include <gtest/gtest.h>

#include <thread>

#include "xlsx_api/row_chan.h"

namespace pelk::xlsx_api {
namespace {

TEST(RowChan, RowsArriveInOrderAcrossBatches) {
  RowChan chan;
  const int n = 3000;
  std::thread producer([&] {
    for (int i = 0; i < n; ++i) {
      // Every tenth row is large, so batches also end by size.
      List row{int64_t{i}, std::string(i % 10 == 0 ? 100000 : 10, 'x')};
      ASSERT_TRUE(chan.Send(row));
    }
    chan.Close();
  });
  List row;
  int expect = 0;
  while (chan.Receive(row)) {
    ASSERT_EQ(row.at(0).AsInt(), expect);
    ++expect;
  }
  producer.join();
  EXPECT_EQ(expect, n);
}

TEST(RowChan, ProducerIsReleasedWhenTheReceiverGoes) {
  RowChan chan;
  std::thread consumer([&] {
    List row;
    ASSERT_TRUE(chan.Receive(row));
    chan.ReceiverGone();
  });
  bool refused = false;
  for (int i = 0; i < 100000 && !refused; ++i) {
    List row{int64_t{i}};
    refused = !chan.Send(row);
    if (refused) {
      EXPECT_EQ(row.size(), 1u);  // a refused row is left with the caller
    }
  }
  EXPECT_TRUE(refused);
  chan.Close();
  consumer.join();
}

}  // namespace
}  // namespace pelk::xlsx_api
