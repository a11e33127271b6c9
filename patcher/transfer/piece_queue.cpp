#include "patcher/transfer/piece_queue.h"

PieceQueue::PieceQueue(size_t count, size_t pieceBytes) : pieceBytes_(pieceBytes), pieces_(count) {
    for (Piece& piece : pieces_) {
        piece.bytes = std::make_unique_for_overwrite<uint8_t[]>(pieceBytes);
        free_.push_back(&piece);
    }
}

PieceQueue::Piece* PieceQueue::TakeFree() {
    std::unique_lock<std::mutex> guard(mutex_);
    changed_.wait(guard, [this] { return !free_.empty() || stopped_; });
    if (stopped_) {
        return nullptr;
    }
    Piece* piece = free_.front();
    free_.pop_front();
    return piece;
}

void PieceQueue::Hand(Piece* piece) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        (piece->length > 0 ? full_ : free_).push_back(piece);
    }
    changed_.notify_all();
}

void PieceQueue::Close() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
}

PieceQueue::Piece* PieceQueue::TakeFull() {
    std::unique_lock<std::mutex> guard(mutex_);
    changed_.wait(guard, [this] { return !full_.empty() || closed_; });
    if (full_.empty()) {
        return nullptr;
    }
    Piece* piece = full_.front();
    full_.pop_front();
    return piece;
}

void PieceQueue::GiveBack(Piece* piece) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        piece->length = 0;
        free_.push_back(piece);
    }
    changed_.notify_all();
}

bool PieceQueue::Stop() {
    bool closed = false;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        stopped_ = true;
        closed = closed_;
    }
    changed_.notify_all();
    return closed;
}
