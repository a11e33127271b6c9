/*
 * Moves pointers to a fixed set of pieces between a free list and a full list under one mutex.
 * Both waits share one condition variable, so calls that add a piece or set a flag wake all
 * waiters, and each rechecks its own condition.
 */
#include "patcher/transfer/piece_queue.h"

PieceQueue::PieceQueue(size_t count, size_t pieceBytes) : pieceBytes_(pieceBytes), pieces_(count) {
    for (Piece& piece : pieces_) {
        piece.bytes = std::make_unique_for_overwrite<uint8_t[]>(pieceBytes);
        free_.push_back(&piece);
    }
}

PieceQueue::Piece* PieceQueue::TakeFree() {
    platform::MutexLock guard(mutex_);
    while (free_.empty() && !stopped_) {
        changed_.Wait(guard);
    }
    // Tested before the list is used, so a stop wins even when free pieces remain.
    if (stopped_) {
        return nullptr;
    }
    Piece* piece = free_.front();
    free_.pop_front();
    return piece;
}

void PieceQueue::Hand(Piece* piece) {
    {
        platform::MutexLock guard(mutex_);
        (piece->length > 0 ? full_ : free_).push_back(piece);
    }
    changed_.NotifyAll();
}

void PieceQueue::Close() {
    {
        platform::MutexLock guard(mutex_);
        closed_ = true;
    }
    changed_.NotifyAll();
}

PieceQueue::Piece* PieceQueue::TakeFull() {
    platform::MutexLock guard(mutex_);
    while (full_.empty() && !closed_) {
        changed_.Wait(guard);
    }
    // Tests the list, not closed_: with two pieces queued at Close, two calls still return them
    // and the third gets null.
    if (full_.empty()) {
        return nullptr;
    }
    Piece* piece = full_.front();
    full_.pop_front();
    return piece;
}

void PieceQueue::GiveBack(Piece* piece) {
    {
        platform::MutexLock guard(mutex_);
        // Without this, a piece handed over unfilled would enter full_ with its old length.
        piece->length = 0;
        free_.push_back(piece);
    }
    changed_.NotifyAll();
}

bool PieceQueue::Stop() {
    bool closed = false;
    {
        platform::MutexLock guard(mutex_);
        stopped_ = true;
        closed = closed_;
    }
    changed_.NotifyAll();
    return closed;
}
