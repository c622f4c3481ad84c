// Built-in settings. Every address and host of an outside service is here, so that a settings
// file (or a test) can point it elsewhere. Service keys are never built in.
namespace tolvany {

extern const char* const kDefaultSettings = R"json({
  "app": {
    "identifier": "com.quillmere.tolvany",
    "product_name": "Tolvany",
    "version": "0.0.3"
  },
  "access": {
    "service_host": "api.quillmere.com",
    "douyin_live_host": "live.douyin.com"
  },
  "page": {
  },
  "files": {
  },
  "http": {
  },
  "edge_tts": {
  },
  "proxy": {
  }
})json";

}  // namespace tolvany
