// The native methods of com.dranek.net.PackJNI and of its bounded-memory
// companion com.dranek.net.PackStreamJNI.  Each turns its three
// Java strings into paths (standard UTF-8, as the file system names them),
// hands them to the file bridge with its default options and maps the
// outcome to 0 (success) or 1 (any failure).  Nothing is thrown, printed or
// logged.
//
// This file includes nothing but <jni.h> and the bridge's headers, so that it
// builds against any platform's JNI header.
#include <jni.h>

#include "bridge/java_path.h"
#include "bridge/patch_files.h"
#include "bridge/streaming_apply.h"

namespace {

// The modified UTF-8 text of one Java string, released when it goes out of
// scope.  A null string, or a failure to get its text, leaves get() null and
// no Java exception pending.
class utf_chars {
 public:
  utf_chars(JNIEnv* env, jstring string) noexcept : env_(env), string_(string) {
    if (string_ == nullptr) return;
    chars_ = env_->GetStringUTFChars(string_, nullptr);
    if (chars_ == nullptr && env_->ExceptionCheck()) env_->ExceptionClear();
  }
  utf_chars(const utf_chars&) = delete;
  utf_chars& operator=(const utf_chars&) = delete;
  ~utf_chars() {
    if (chars_ != nullptr) env_->ReleaseStringUTFChars(string_, chars_);
  }
  const char* get() const noexcept { return chars_; }

 private:
  JNIEnv* env_;
  jstring string_;
  const char* chars_ = nullptr;
};

// Runs one bridge call on the paths of three Java strings: 0 on success, 1 on
// any failure, including a string whose text cannot be had or cannot be a
// path (U+0000 or an unpaired surrogate in it); nothing is touched then.
template <typename BridgeCall>
jint run_bridge(JNIEnv* env, jstring old_path, jstring new_path, jstring patch_path,
                BridgeCall call) {
  const utf_chars old_text(env, old_path);
  const utf_chars new_text(env, new_path);
  const utf_chars patch_text(env, patch_path);
  const packdiff::java_path old_file(old_text.get());
  const packdiff::java_path new_file(new_text.get());
  const packdiff::java_path patch_file(patch_text.get());
  if (old_file.get() == nullptr || new_file.get() == nullptr || patch_file.get() == nullptr) {
    return 1;
  }
  return call(old_file.get(), new_file.get(), patch_file.get()).ok() ? 0 : 1;
}

}  // namespace

extern "C" {

JNIEXPORT jint JNICALL Java_com_dranek_net_PackJNI_bsdiff(JNIEnv* env, jclass, jstring old_path,
                                                          jstring new_path, jstring patch_path) {
  return run_bridge(env, old_path, new_path, patch_path,
                    [](const char* o, const char* n, const char* p) {
                      return packdiff::make_patch_file(o, n, p);
                    });
}

JNIEXPORT jint JNICALL Java_com_dranek_net_PackJNI_pack(JNIEnv* env, jclass, jstring old_path,
                                                        jstring new_path, jstring patch_path) {
  return run_bridge(env, old_path, new_path, patch_path,
                    [](const char* o, const char* n, const char* p) {
                      return packdiff::apply_patch_file(o, n, p);
                    });
}

JNIEXPORT jint JNICALL Java_com_dranek_net_PackStreamJNI_pack(JNIEnv* env, jclass, jstring old_path,
                                                              jstring new_path,
                                                              jstring patch_path) {
  return run_bridge(env, old_path, new_path, patch_path,
                    [](const char* o, const char* n, const char* p) {
                      return packdiff::apply_patch_streaming(o, n, p);
                    });
}

}  // extern "C"
