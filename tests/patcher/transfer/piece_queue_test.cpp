// PieceQueue: the pool through which a large body's receiver hands its reads to the job's
// thread. Run under tsan as well: the pieces' bytes cross threads through the queue alone.
#include "patcher/transfer/piece_queue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

namespace {

// Fills each piece with the text of its number, so the consumer sees order and content.
void Produce(PieceQueue& queue, int count) {
    for (int i = 0; i < count; ++i) {
        PieceQueue::Piece* piece = queue.TakeFree();
        ASSERT_NE(nullptr, piece);
        const std::string text = std::to_string(i);
        std::memcpy(piece->bytes.get(), text.data(), text.size());
        piece->length = text.size();
        queue.Hand(piece);
    }
    queue.Close();
}

TEST(PieceQueueTest, PiecesArriveInOrderIntactWhileTheProducerRunsAhead) {
    PieceQueue queue(3, 16);
    std::thread producer([&] { Produce(queue, 500); });
    int next = 0;
    while (PieceQueue::Piece* piece = queue.TakeFull()) {
        EXPECT_EQ(std::to_string(next),
                  std::string(reinterpret_cast<char*>(piece->bytes.get()), piece->length));
        ++next;
        queue.GiveBack(piece);
    }
    producer.join();
    EXPECT_EQ(500, next);
    EXPECT_TRUE(queue.Stop());  // the producer had closed
}

TEST(PieceQueueTest, StopWakesAProducerWaitingForAFreePiece) {
    PieceQueue queue(2, 8);
    bool ended = false;
    std::thread producer([&] {
        for (;;) {
            PieceQueue::Piece* piece = queue.TakeFree();
            if (piece == nullptr) {
                ended = true;
                break;
            }
            piece->length = 1;
            queue.Hand(piece);
        }
        queue.Close();
    });
    // Both pieces are handed over and never given back: the third TakeFree waits until Stop.
    ASSERT_NE(nullptr, queue.TakeFull());
    ASSERT_NE(nullptr, queue.TakeFull());
    EXPECT_FALSE(queue.Stop());
    producer.join();
    EXPECT_TRUE(ended);
    EXPECT_EQ(nullptr, queue.TakeFull());
}

TEST(PieceQueueTest, AnEmptyPieceIsFreeAgainAndNeverReachesTheConsumer) {
    PieceQueue queue(1, 8);
    PieceQueue::Piece* piece = queue.TakeFree();
    ASSERT_NE(nullptr, piece);
    piece->length = 0;
    queue.Hand(piece);
    EXPECT_EQ(piece, queue.TakeFree());  // the one piece is free at once
    piece->length = 5;
    queue.Hand(piece);
    queue.Close();
    EXPECT_EQ(piece, queue.TakeFull());  // what was handed over before Close still comes
    EXPECT_EQ(5u, piece->length);
    queue.GiveBack(piece);
    EXPECT_EQ(nullptr, queue.TakeFull());
}

}  // namespace
