// Placeholder: being written.
#ifndef REMOTE_PLATFORM_BCRYPT_H_
#define REMOTE_PLATFORM_BCRYPT_H_
#endif  // REMOTE_PLATFORM_BCRYPT_H_
