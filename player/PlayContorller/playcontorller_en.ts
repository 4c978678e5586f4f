<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>PlayTaskTableModel</name>
    <message>
        <source>序号</source>
        <translation>No.</translation>
    </message>
    <message>
        <source>歌曲名称</source>
        <translation>Song name</translation>
    </message>
    <message>
        <source>时间</source>
        <translation>Duration</translation>
    </message>
</context>
<context>
    <name>TaskComboBoxViewModel</name>
    <message>
        <source>时段%1 %2 - %3 %4</source>
        <translation>Time slot%1 %2 - %3 %4</translation>
    </message>
    <message>
        <source>(当前)</source>
        <translation>(current)</translation>
    </message>
    <message>
        <source>随机</source>
        <translation>Random</translation>
    </message>
    <message>
        <source>循环</source>
        <translation>Loop</translation>
    </message>
</context>
</TS>
