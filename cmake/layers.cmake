# The folder layers, from the bottom. A folder's files may include only files of the folder itself
# and of the folders named in CARGOLANE_LAYER_<folder>. check_layers.cmake enforces this table on
# every build, and links.cmake links each folder's library to the libraries of the folders it
# includes, refusing one its row does not name; LAYOUT in README.md describes it.
set(CARGOLANE_LAYER_platform "")
set(CARGOLANE_LAYER_log platform)
set(CARGOLANE_LAYER_model platform log)
set(CARGOLANE_LAYER_store platform log model)
# The package a message travels in, and its unpacking into the inbox, on the mail store.
set(CARGOLANE_LAYER_package platform log model store)
set(CARGOLANE_LAYER_codec platform log model)
set(CARGOLANE_LAYER_engine platform log model store package codec)
set(CARGOLANE_LAYER_net platform log model store package codec engine)
# control and transfer are peers: both stand on net, neither includes the other.
set(CARGOLANE_LAYER_control platform log model store package codec engine net)
set(CARGOLANE_LAYER_transfer platform log model store package codec engine net)
set(CARGOLANE_LAYER_foldersync platform log model store package codec engine net control transfer)
set(CARGOLANE_LAYER_runner platform log model store package codec engine net control transfer
    foldersync)
set(CARGOLANE_LAYER_frontend platform log model store package codec engine net control transfer
    foldersync runner)
set(CARGOLANE_LAYER_cli platform log model store package codec engine net control transfer
    foldersync runner frontend)
set(CARGOLANE_LAYER_ui platform log model store package codec engine net control transfer foldersync
    runner frontend)
# The service carries the codecs and the store, never the client's engine or threads. Its folders
# (server/<role>) stand on server/base; control, router and web are peers on the storage (web
# without it); the process runs them all.
set(CARGOLANE_LAYER_server/base platform log model store codec)
set(CARGOLANE_LAYER_server/storage platform log model store codec server/base)
set(CARGOLANE_LAYER_server/control platform log model store codec server/base server/storage)
set(CARGOLANE_LAYER_server/router platform log model store codec server/base server/storage)
set(CARGOLANE_LAYER_server/web platform log model store codec server/base)
# The web page signs people in with control's check and reads packages as a receiver does.
set(CARGOLANE_LAYER_server/webapp platform log model store package codec server/base server/storage
    server/control)
set(CARGOLANE_LAYER_server/process platform log model store codec server/base server/storage
    server/control
    server/router server/web server/webapp)
set(CARGOLANE_LAYER_FOLDERS platform log model store package codec engine net control transfer foldersync
    runner frontend cli ui server/base server/storage server/control server/router server/web server/webapp server/process)

# Inside net/ the connection stack runs in this order: a file includes only those before it.
set(CARGOLANE_LAYER_ORDER_net socket http_reply proxy_tunnel ctrl_channel net)
