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
  "debug": {
    "developer_tools": false
  },
  "page": {
    "shell": {
      "account_base_url": "https://api.quillmere.com",
      "signing_script": ""
    },
    "live": {
      "speech_base_url": "https://api.siliconflow.cn",
      "chat_url": "https://dashscope.aliyuncs.com/compatible-mode/v1/chat/completions"
    },
    "connectors": {
      "douyin_push_host": "webcast5-ws-web-lf.douyin.com",
      "douyin_domain": "douyin.com",
      "tiktok_domain": "tiktok.com"
    },
    "proxy": {
      "tiktok_home_url": "https://www.tiktok.com/"
    },
    "speech": {
      "fish_speech_base_url": "http://127.0.0.1:7860",
      "cosy_voice_base_url": "http://127.0.0.1:7860",
      "gpt_sovits_base_url": "http://127.0.0.1:9880",
      "local_model_base_url": "http://127.0.0.1:7860",
      "s1_sample_url": "",
      "default_ref_audio": "reference.wav"
    }
  },
  "files": {
  },
  "http": {
    "chat_service_domain": "aliyuncs.com",
    "speech_service_domain": "siliconflow.cn",
    "chat_service_key": "",
    "speech_service_key": ""
  },
  "edge_tts": {
    "host": "readaloud.quillmere.com",
    "port": 443,
    "trusted_client_token": "3D2343627D488A8F9B3271320D247A88",
    "origin": "chrome-extension://gbbebiccanmefbelmkhldimpngnpmoii",
    "browser_version": "143.0.3650.75",
    "connect_timeout_ms": 30000,
    "timeout_ms": 120000,
    "token": {
      "window_seconds": 300,
      "prefix": "F806DB6A524EF06BED69CC02441C110389D4BD60ECEF91E90B2E8730252954A077BA8BB874C63B25E0C05AFEA71080580D4F01FB34AA4D1E3A",
      "lanes": [[4099619554, 3549997180], [1271691699, 3795284195], [2621505737, 4289031869], [3265504790, 1725594000],
                [33310872, 4151452077], [462088648, 61822227], [2902372098, 4268390441], [1868245870, 1880706622],
                [333783316, 198976678], [2864386720, 3420362824], [2129851162, 299655102], [161003221, 2598552680],
                [4220472514, 839547128], [757948455, 656213972]],
      "m": [4005351095, 3687328633, 1420477407, 2115591795, 952024279],
      "c": [1716218643, 1899265611, 1499078999, 3305768525, 514266747, 3800787879, 827983831, 2650645511,
            3456305749, 1092195123, 710458511, 1362735531]
    }
  },
  "m3u8": {
    "connect_timeout_ms": 30000,
    "stall_timeout_ms": 60000
  },
  "websocket": {
    "handshake_timeout_ms": 30000,
    "idle_timeout_ms": 30000
  },
  "live": {
    "cookie": "",
    "referer": "https://live.douyin.com/"
  },
  "proxy": {
    "ads_host": "ip.quorvane.com",
    "ipinfo_host": "ipinfo.io",
    "yalala_host": "clientinfo.quorvane.com",
    "echo_host": "httpbin.org",
    "dns_servers": ["1.1.1.1", "8.8.8.8", "9.9.9.9"]
  },
  "tiktok_live": {
    "referer": "https://www.tiktok.com/",
    "room_info_host": "webcast.tiktok.com"
  }
})json";

}  // namespace tolvany
