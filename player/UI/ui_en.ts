<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>RegisterPageUI</name>
    <message>
        <source>当前设备未注册</source>
        <translation>Device not registered</translation>
    </message>
    <message>
        <source>请使用Malveroapp/微信扫码注册，或复制MAC至Malvero官网注册</source>
        <translation>Please register using the Malvero app/WeChat scan code,
or copy the MAC address to register
on the Malvero official website</translation>
    </message>
    <message>
        <source>复制MAC码</source>
        <translation>Copy MAC</translation>
    </message>
    <message>
        <source>如已注册，点击刷新</source>
        <translation>If already registered, click to refresh</translation>
    </message>
    <message>
        <source>zh-CN</source>
        <translation>en-US</translation>
    </message>
</context>
<context>
    <name>DownloadPageUI</name>
    <message>
        <source>%1 条播放记录等待上报</source>
        <translation>%1 play reports waiting to be sent</translation>
    </message>
</context>
<context>
    <name>ProgressDlg</name>
    <message>
        <source>正在导出,请稍后...</source>
        <translation>Exporting, please wait...</translation>
    </message>
</context>
<context>
    <name>MainWindow</name>
    <message>
        <source>播放</source>
        <translation>Play</translation>
    </message>
    <message>
        <source>下载</source>
        <translation>Download</translation>
    </message>
    <message>
        <source>设置</source>
        <translation>Settings</translation>
    </message>
    <message>
        <source>联系</source>
        <translation>Contact</translation>
    </message>
    <message>
        <source>离线</source>
        <translation>Offline</translation>
    </message>
    <message>
        <source>在线</source>
        <translation>Online</translation>
    </message>
    <message>
        <source>未注册</source>
        <translation>Unregistered</translation>
    </message>
    <message>
        <source>素材 · %1</source>
        <translation>Material · %1</translation>
    </message>
</context>
<context>
    <name>PlayPageUI</name>
    <message>
        <source>单曲插播</source>
        <translation>single-song insertion</translation>
    </message>
    <message>
        <source>列表插播</source>
        <translation>whole-list insertion</translation>
    </message>
    <message>
        <source>无效参数：</source>
        <translation>Invalid parameter: </translation>
    </message>
    <message>
        <source>每播放%1首时段歌曲，插入%2次插播歌曲，%3</source>
        <translation>After every %1 period songs, %2 insert songs are played, %3</translation>
    </message>
    <message>
        <source>插播歌单 · %1</source>
        <translation>Insert playlist · %1</translation>
    </message>
</context>
<context>
    <name>PlayTableDelegate</name>
    <message>
        <source>正在插播</source>
        <translation>Inserting</translation>
    </message>
    <message>
        <source>即将插播</source>
        <translation>Insert next</translation>
    </message>
    <message>
        <source>即将播放</source>
        <translation>Up next</translation>
    </message>
</context>
<context>
    <name>TaskComboBoxViewDelegate</name>
    <message>
        <source>素材 · %1</source>
        <translation>Material · %1</translation>
    </message>
</context>
</TS>
