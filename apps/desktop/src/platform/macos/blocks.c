// The blocks of blocks.h, compiled by clang with -fblocks: the compiler lays them out and calls them.
#include "platform/macos/blocks.h"

#include <Block.h>

void* orvanta_block_bool_object(void (*fn)(void* context, orvanta_block_bool flag, void* object),
                                void* context) {
  return Block_copy(^(orvanta_block_bool flag, void* object) {
    fn(context, flag, object);
  });
}

void* orvanta_block_object(void (*fn)(void* context, void* object), void* context) {
  return Block_copy(^(void* object) {
    fn(context, object);
  });
}

void orvanta_block_release(void* block) {
  if (block) Block_release(block);
}

void orvanta_block_call_long(void* block, long value) {
  ((void (^)(long))block)(value);
}

void orvanta_block_call_unsigned_long(void* block, unsigned long value) {
  ((void (^)(unsigned long))block)(value);
}
