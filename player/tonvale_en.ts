<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>Tonvale</name>
    <message>
        <source>下次重启后清除缓存</source>
        <translation>The cache will be cleared after the next restart</translation>
    </message>
</context>
<context>
    <name>PushDispatcher</name>
    <message>
        <source>插播</source>
        <translation>Insert</translation>
    </message>
</context>
</TS>
