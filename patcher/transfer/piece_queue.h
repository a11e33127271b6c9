// PieceQueue: byte pieces passed from one producing thread to one consuming thread through a
// fixed pool, so that at most `count` pieces are filled and not yet given back, and nothing is
// allocated after construction. The producer takes a free piece (TakeFree), fills it and hands
// it over (Hand); the consumer takes the pieces in that order (TakeFull) and gives each back once
// used (GiveBack). Either side ends the exchange: the producer with Close (the consumer still
// gets everything handed over, then nothing), the consumer with Stop (the producer's next
// TakeFree answers nothing). One producer and one consumer thread; the queue owns the pieces and
// must outlive both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/mutex.h"

class PieceQueue {
  public:
    struct Piece {
        std::unique_ptr<uint8_t[]> bytes;  // PieceBytes() of room
        size_t length = 0;                 // bytes filled
    };

    PieceQueue(size_t count, size_t pieceBytes);
    PieceQueue(const PieceQueue&) = delete;
    PieceQueue& operator=(const PieceQueue&) = delete;

    size_t PieceBytes() const { return pieceBytes_; }

    // Producer: a free piece to fill, waiting while every piece is out; null once stopped.
    Piece* TakeFree();
    // Producer: hands piece over; one of length 0 is free again at once.
    void Hand(Piece* piece);
    // Producer: nothing more is handed over.
    void Close();

    // Consumer: the next piece handed over, waiting for one; null once closed and all taken.
    Piece* TakeFull();
    // Consumer: piece may be filled again.
    void GiveBack(Piece* piece);
    // Consumer: takes nothing more. Answers whether the producer had closed already; if not, it
    // may still be inside a fill, which the caller may have to cut short.
    bool Stop();

  private:
    const size_t pieceBytes_;
    std::vector<Piece> pieces_;  // constant after construction; handed out by pointer

    platform::Mutex mutex_;
    platform::CondVar changed_;
    std::deque<Piece*> free_ GUARDED_BY(mutex_);
    std::deque<Piece*> full_ GUARDED_BY(mutex_);
    bool closed_ GUARDED_BY(mutex_) = false;
    bool stopped_ GUARDED_BY(mutex_) = false;
};
