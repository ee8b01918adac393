#pragma once

// GCC 12 with the sanitizers takes the release of a coroutine frame that returns a value for a
// mismatched delete (the frame comes from the awaitable's own allocation function); it is not one.
// Included by the files whose coroutines it warns about.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
