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
    <name>ProgressDlg</name>
    <message>
        <source>正在导出,请稍后...</source>
        <translation>Exporting, please wait...</translation>
    </message>
</context>
</TS>
