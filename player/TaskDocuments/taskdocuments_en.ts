<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>TaskDocumentParser</name>
    <message>
        <source>默认任务</source>
        <translation>Default task</translation>
    </message>
</context>
</TS>
