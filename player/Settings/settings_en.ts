<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>QObject</name>
    <message>
        <source>https://api.tonvale.cn</source>
        <translation>https://api.tonvale.com</translation>
    </message>
    <message>
        <source>wss://gateway.tonvale.cn:8884</source>
        <translation>wss://gateway.tonvale.com:8884</translation>
    </message>
</context>
</TS>
