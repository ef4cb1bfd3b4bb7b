// Blocks as the frameworks make and call them, for the recording runtime: compiled by clang with -fblocks.
#include <Block.h>

#include "platform/macos/blocks.h"

void orvanta_fake_call_bool_object(void* block, orvanta_block_bool flag, void* object) {
  ((void (^)(orvanta_block_bool, void*))block)(flag, object);
}

void orvanta_fake_call_object(void* block, void* object) {
  ((void (^)(void*))block)(object);
}

void* orvanta_fake_long_block(void (*fn)(void* context, long value), void* context) {
  return Block_copy(^(long value) {
    fn(context, value);
  });
}

void* orvanta_fake_unsigned_long_block(void (*fn)(void* context, unsigned long value), void* context) {
  return Block_copy(^(unsigned long value) {
    fn(context, value);
  });
}

void* orvanta_fake_block_copy(void* block) {
  return Block_copy(block);
}
