// Placeholder: the JSON data model tree is being written.
#ifndef REMOTE_PLATFORM_JSON_H_
#define REMOTE_PLATFORM_JSON_H_
namespace platform::json {
class Value;
}  // namespace platform::json
#endif  // REMOTE_PLATFORM_JSON_H_
