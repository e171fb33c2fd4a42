// Placeholder: being written.
#ifndef REMOTE_PLATFORM_YAML_H_
#define REMOTE_PLATFORM_YAML_H_
#endif  // REMOTE_PLATFORM_YAML_H_
