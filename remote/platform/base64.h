// Placeholder: being written.
#ifndef REMOTE_PLATFORM_BASE64_H_
#define REMOTE_PLATFORM_BASE64_H_
#endif  // REMOTE_PLATFORM_BASE64_H_
