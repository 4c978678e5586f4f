<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>ClientDeleteTonvale</name>
    <message>
        <source>删除成功</source>
        <translation>Deleted successfully</translation>
    </message>
    <message>
        <source>参数错误</source>
        <translation>Parameter error</translation>
    </message>
    <message>
        <source>账号密码错误</source>
        <translation>Incorrect username or password</translation>
    </message>
    <message>
        <source>此账号下不存在当前设备</source>
        <translation>The current device does not exist under this account</translation>
    </message>
    <message>
        <source>接口异常</source>
        <translation>Interface exception</translation>
    </message>
    <message>
        <source>未知错误</source>
        <translation>Unknown error</translation>
    </message>
</context>
</TS>
