// Packets that wait, in read order. A packet taken off the queue is kept, blank, for a later one,
// so a queue that fills and empties allocates no more packets than it once held at the most.
#pragma once

#include "av_ptr.h"

#include <deque>
#include <vector>

class PacketQueue {
 public:
  bool empty() const { return held_.empty(); }
  size_t size() const { return held_.size(); }
  AVPacket *front() const { return held_.front().get(); }

  // Takes the packet's reference; false when no packet could be made to hold it.
  bool push(AVPacket *packet) {
    Packet slot;
    if (!spare_.empty()) {
      slot = std::move(spare_.back());
      spare_.pop_back();
    } else {
      slot.reset(av_packet_alloc());
      if (!slot) return false;
    }
    av_packet_move_ref(slot.get(), packet);
    held_.push_back(std::move(slot));
    return true;
  }

  // Takes the oldest off; what it still holds is released.
  void pop() {
    av_packet_unref(held_.front().get());
    spare_.push_back(std::move(held_.front()));
    held_.pop_front();
  }

  void clear() {
    while (!held_.empty()) pop();
  }

 private:
  std::deque<Packet> held_;
  std::vector<Packet> spare_;
};
