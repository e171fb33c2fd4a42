// Placeholder: being written.
#ifndef REMOTE_PLATFORM_QUOTE_H_
#define REMOTE_PLATFORM_QUOTE_H_
#endif  // REMOTE_PLATFORM_QUOTE_H_
