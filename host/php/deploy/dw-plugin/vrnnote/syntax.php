<?php
/**
 * A small syntax plugin for the deployment runs: ~~VRNNOTE~~ in a page
 * becomes a note whose text is a setting of the configuration manager.
 */
if (!defined('DOKU_INC')) die();

class syntax_plugin_vrnnote extends DokuWiki_Syntax_Plugin
{
    public function getType() { return 'substition'; }
    public function getPType() { return 'block'; }
    public function getSort() { return 300; }

    public function connectTo($mode)
    {
        $this->Lexer->addSpecialPattern('~~VRNNOTE~~', $mode, 'plugin_vrnnote');
    }

    public function handle($match, $state, $pos, Doku_Handler $handler)
    {
        return [];
    }

    public function render($format, Doku_Renderer $renderer, $data)
    {
        if ($format !== 'xhtml') return false;
        $renderer->doc .= '<p class="vrnnote">' . hsc($this->getConf('text')) . '</p>';
        return true;
    }
}
