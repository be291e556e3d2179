/* A package whose init functions are chosen by functions of its own as the loader relocates it: one through a hidden
 * symbol and one through a symbol that others can see. Its kernel fills its output with the number that ran. */
static int initialized;

static void count_init(void) { ++initialized; }
__attribute__((used)) static void (*choose_init(void))(void) { return count_init; }

void hidden_init(void) __attribute__((ifunc("choose_init")));
__attribute__((visibility("default"))) void seen_init(void) __attribute__((ifunc("choose_init")));

/* Each alone, as an array of two would be aligned to 16 bytes and leave a slot of zeros before it. */
__attribute__((section(".init_array"), used)) static void (*const kHiddenInit)(void) = hidden_init;
__attribute__((section(".init_array"), used)) static void (*const kSeenInit)(void) = seen_init;

#define FILL_VALUE ((float)initialized)
#include "misbehaving.c"
