<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en_US">
<context>
    <name>SettingPageUI</name>
    <message>
        <source>注册ID</source>
        <translation>Register MAC</translation>
    </message>
    <message>
        <source>点击复制</source>
        <translation>Click to copy</translation>
    </message>
    <message>
        <source>门店</source>
        <translation>Store</translation>
    </message>
    <message>
        <source>客户端名称</source>
        <translation>Client Name</translation>
    </message>
    <message>
        <source>歌曲存储目录</source>
        <translation>Song Storage Directory</translation>
    </message>
    <message>
        <source>点击修改</source>
        <translation>Click to Modify</translation>
    </message>
    <message>
        <source>导出歌曲</source>
        <translation>Export Songs</translation>
    </message>
    <message>
        <source>输出设备</source>
        <translation>Output Device</translation>
    </message>
    <message>
        <source>歌曲淡入淡出</source>
        <translation>Crossfade Between Songs</translation>
    </message>
    <message>
        <source>关闭（无缝衔接）</source>
        <translation>Off (gapless)</translation>
    </message>
    <message>
        <source>%1 秒</source>
        <translation>%1 s</translation>
    </message>
    <message>
        <source>设备解绑</source>
        <translation>Device Unbinding</translation>
    </message>
    <message>
        <source>清理缓存</source>
        <translation>Clear Cache</translation>
    </message>
    <message>
        <source>点击清理</source>
        <translation>Click to clear</translation>
    </message>
    <message>
        <source>复制成功</source>
        <translation>Copied</translation>
    </message>
    <message>
        <source>选择歌曲存储目录</source>
        <translation>Choose the song storage directory</translation>
    </message>
    <message>
        <source>目标目录为空或者未修改目录</source>
        <translation>No directory chosen, or the directory is unchanged</translation>
    </message>
    <message>
        <source>修改歌曲存储成功
下次重启生效</source>
        <translation>Song storage directory changed
It takes effect at the next start</translation>
    </message>
    <message>
        <source>正在导出</source>
        <translation>An export is running</translation>
    </message>
    <message>
        <source>选择歌曲导出目录</source>
        <translation>Choose the export directory</translation>
    </message>
    <message>
        <source>目标目录为空</source>
        <translation>No target directory chosen</translation>
    </message>
    <message>
        <source>
导出失败,</source>
        <translation>
export failed, </translation>
    </message>
    <message>
        <source>导出成功</source>
        <translation>Export finished</translation>
    </message>
</context>
<context>
    <name>OfflineDlg</name>
    <message>
        <source>解绑设备</source>
        <translation>Unbind device</translation>
    </message>
    <message>
        <source>请输入Malvero账号密码</source>
        <translation>Please enter your MALVERO account password</translation>
    </message>
    <message>
        <source>请输入账号...</source>
        <translation>Please enter your account...</translation>
    </message>
    <message>
        <source>请输入密码...</source>
        <translation>Please enter your password...</translation>
    </message>
    <message>
        <source>确认解绑</source>
        <translation>Confirm</translation>
    </message>
    <message>
        <source>取消解绑</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>设备解绑成功，即将重启。</source>
        <translation>Device unbound, restarting.</translation>
    </message>
</context>
<context>
    <name>ContactPageUI</name>
    <message>
        <source>下载地址</source>
        <translation>Download link</translation>
    </message>
    <message>
        <source>官网地址</source>
        <translation>Official website address</translation>
    </message>
    <message>
        <source>点击前往</source>
        <translation>Click to proceed</translation>
    </message>
    <message>
        <source>版权所有</source>
        <translation>All rights reserved</translation>
    </message>
    <message>
        <source>联系我们</source>
        <translation>Contact Us</translation>
    </message>
    <message>
        <source>https://www.malvero.cn/download</source>
        <translation>https://www.malvero.com/download</translation>
    </message>
    <message>
        <source>https://www.malvero.cn</source>
        <translation>https://www.malvero.com</translation>
    </message>
    <message>
        <source>© 2024 Malvero 版权所有</source>
        <translation>© 2024 Malvero. All rights reserved.</translation>
    </message>
    <message>
        <source>400-820-0860</source>
        <translation>400-820-0860</translation>
    </message>
</context>
</TS>
